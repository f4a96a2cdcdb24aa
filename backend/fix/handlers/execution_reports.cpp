// Execution reports (8), which become ExecutionReport records, and order cancel rejects (9),
// which are only logged.
#include "log.hpp"
#include "session/engine.hpp"
#include "wire/field_values.hpp"
#include "wire/framing.hpp"

namespace fix {

namespace {

// ExecType (150) in the words the back end uses; a fill is FILLED whether partial or full.
// Codes without a word pass through unchanged.
std::string_view execTypeWord(std::string_view execType) {
  if (execType == "0") return "NEW";
  if (execType == "2" || execType == "F") return "FILLED";
  if (execType == "4") return "CANCELED";
  if (execType == "8") return "REJECTED";
  return execType;
}

}  // namespace

void Engine::handleExecutionReport(LPSession& s, std::string_view msg) {
  const std::string_view orderID = extractTag(msg, "37");
  ExecutionReport report;
  report.OrderID = orderID;
  report.Symbol = extractTag(msg, "55");
  report.Side = extractTag(msg, "54");
  report.LPOrderID = extractTag(msg, "17");
  report.Text = extractTag(msg, "58");
  report.Timestamp = WallClock::now();
  report.ExecType = execTypeWord(extractTag(msg, "150"));
  report.Volume = readNumber(extractTag(msg, "32")).value_or(0);
  report.Price = readNumber(extractTag(msg, "31")).value_or(0);

  logf("[FIX] Execution Report from {}: {} {} {} @ {:.5f}", s.Name, report.ExecType, report.Side,
       report.Symbol, report.Price);

  // Reports are never dropped: while the queue is full this reader waits for a consumer and
  // reads nothing further. Only the gateway going away ends the wait. The line above must not
  // stay behind in the reader's batch while it waits: it names the report that is stuck.
  if (!execReports.put(std::move(report), shutdownToken()))
    logf("[FIX] Execution report for order {} not queued: gateway shutting down", orderID);
}

void Engine::handleOrderCancelReject(LPSession& s, std::string_view msg) {
  logf(
      "[FIX] OrderCancelReject from {}: ClOrdID={}, OrigClOrdID={}, OrdStatus={}, Reason={}, "
      "Text={}",
      s.Name, extractTag(msg, "11"), extractTag(msg, "41"), extractTag(msg, "39"),
      extractTag(msg, "102"), extractTag(msg, "58"));
}

}  // namespace fix
