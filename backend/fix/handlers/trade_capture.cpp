// Trade capture reports (AE), which become TradeCapture records, and acknowledgements of
// trade capture report requests (AQ), which are only logged.
#include "session/engine.hpp"
#include "wire/field_values.hpp"
#include "wire/framing.hpp"
#include "log.hpp"

namespace fix {

namespace {

std::string_view sideWord(std::string_view side) {
  if (side == "1") return "BUY";
  if (side == "2") return "SELL";
  return {};
}

}  // namespace

void Engine::handleTradeCaptureReport(LPSession& s, std::string_view msg) {
  const WallTime receivedAt = WallClock::now();
  const std::string_view tradeID = extractTag(msg, "17");

  TradeCapture trade;
  trade.TradeID = tradeID;
  trade.OrderID = extractTag(msg, "37");
  trade.ClOrdID = extractTag(msg, "11");
  trade.Symbol = extractTag(msg, "55");
  trade.Account = extractTag(msg, "1");
  trade.TradeDate = extractTag(msg, "75");
  trade.SessionID = s.ID;
  trade.Side = sideWord(extractTag(msg, "54"));
  trade.Volume = readNumber(extractTag(msg, "32")).value_or(0);
  trade.Price = readNumber(extractTag(msg, "31")).value_or(0);
  // The provider's time when it can be read; otherwise the receive time stands in silently.
  // TimestampMs always records when the report arrived.
  trade.TransactTime = parseTransactTime(extractTag(msg, "60")).value_or(receivedAt);
  trade.TimestampMs = unixMillis(receivedAt);

  logf("[FIX] TradeCaptureReport from {}: {} {} {:.2f} @ {:.5f} (TradeID={}, Date={})", s.Name,
       trade.Side, trade.Symbol, trade.Volume, trade.Price, tradeID, trade.TradeDate);
  if (!trades.tryPut(std::move(trade)))
    logf("[FIX] Trade channel full, dropping trade {}", tradeID);
}

void Engine::handleTradeCaptureReportAck(LPSession& s, std::string_view msg) {
  const std::string_view result = extractTag(msg, "749");
  const std::string_view status = extractTag(msg, "750");
  const std::string_view text = extractTag(msg, "58");
  logf(
      "[FIX] TradeCaptureReportAck from {}: TradeReqID={}, Result={}, Status={}, "
      "TotalReports={}, Text={}",
      s.Name, extractTag(msg, "568"), result, status, extractTag(msg, "748"), text);

  if (result == "99" || status == "2") logf("[FIX] Trade request rejected: {}", text);
}

}  // namespace fix
