// Execution reports (8), which become ExecutionReport records, and order cancel rejects (9),
// which become OrderCancelReject records for the session's order table and the callbacks.
#include "handlers/handler_set.hpp"
#include "wire/field_values.hpp"

namespace fix::handlers {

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

void executionReport(const MessageView& msg, const HandlerContext& ctx, HandlerOutput& out) {
  static constexpr FieldTag kTags[] = {
      FieldTag("37"),  FieldTag("55"),  FieldTag("54"), FieldTag("17"),
      FieldTag("58"),  FieldTag("150"), FieldTag("32"), FieldTag("31"),
      FieldTag("11"),  FieldTag("41"),  FieldTag("39"), FieldTag("14"),
      FieldTag("151"), FieldTag("6"),   FieldTag("60"), FieldTag("43")};
  std::string_view v[std::size(kTags)];
  msg.fields(kTags, v);
  ExecutionReport report;
  report.OrderID = v[0];
  report.Symbol = v[1];
  report.Side = v[2];
  report.LPOrderID = v[3];
  report.Text = v[4];
  report.Timestamp = ctx.receivedAt;
  report.ExecType = execTypeWord(v[5]);
  report.Volume = readNumber(v[6]).value_or(0);
  report.Price = readNumber(v[7]).value_or(0);
  report.SessionID = ctx.sessionID;
  report.ClOrdID = v[8];
  report.OrigClOrdID = v[9];
  report.OrdStatus = v[10];
  report.LastQty = report.Volume;
  report.LastPx = report.Price;
  report.CumQty = readNumber(v[11]).value_or(0);
  report.LeavesQty = readNumber(v[12]).value_or(0);
  report.AvgPx = readNumber(v[13]).value_or(0);
  report.TransactTime = parseTransactTime(v[14]).value_or(ctx.receivedAt);
  report.PossDup = v[15] == "Y";

  addLine(out, "[FIX] Execution Report from {}: {} {} {} @ {:.5f}", ctx.sessionName,
          report.ExecType, report.Side, report.Symbol, report.Price);
  // Reports are never dropped: the session waits for a consumer while the queue is full.
  out.record(std::move(report), Delivery::kWait);
}

void orderCancelReject(const MessageView& msg, const HandlerContext& ctx, HandlerOutput& out) {
  static constexpr FieldTag kTags[] = {FieldTag("11"),  FieldTag("41"), FieldTag("39"),
                                       FieldTag("102"), FieldTag("58"), FieldTag("37"),
                                       FieldTag("434")};
  std::string_view v[std::size(kTags)];
  msg.fields(kTags, v);
  addLine(out,
          "[FIX] OrderCancelReject from {}: ClOrdID={}, OrigClOrdID={}, OrdStatus={}, Reason={}, "
          "Text={}",
          ctx.sessionName, v[0], v[1], v[2], v[3], v[4]);
  OrderCancelReject reject;
  reject.SessionID = ctx.sessionID;
  reject.OrderID = v[5];
  reject.ClOrdID = v[0];
  reject.OrigClOrdID = v[1];
  reject.OrdStatus = v[2];
  reject.ResponseTo = v[6];
  reject.CxlRejReason = v[3];
  reject.Text = v[4];
  reject.Timestamp = ctx.receivedAt;
  out.record(std::move(reject), Delivery::kTry);
}

}  // namespace fix::handlers
