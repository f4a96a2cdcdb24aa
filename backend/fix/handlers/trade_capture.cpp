// Trade capture reports (AE), which become TradeCapture records, and acknowledgements of
// trade capture report requests (AQ), which are only logged.
#include "handlers/handler_set.hpp"
#include "wire/field_values.hpp"

namespace fix::handlers {

namespace {

std::string_view sideWord(std::string_view side) {
  if (side == "1") return "BUY";
  if (side == "2") return "SELL";
  return {};
}

}  // namespace

void tradeCaptureReport(const MessageView& msg, const HandlerContext& ctx, HandlerOutput& out) {
  static constexpr FieldTag kTags[] = {
      FieldTag("17"), FieldTag("37"), FieldTag("11"), FieldTag("55"), FieldTag("1"),
      FieldTag("75"), FieldTag("54"), FieldTag("32"), FieldTag("31"), FieldTag("60")};
  std::string_view v[std::size(kTags)];
  msg.fields(kTags, v);
  const std::string_view tradeID = v[0];

  TradeCapture trade;
  trade.TradeID = tradeID;
  trade.OrderID = v[1];
  trade.ClOrdID = v[2];
  trade.Symbol = v[3];
  trade.Account = v[4];
  trade.TradeDate = v[5];
  trade.SessionID = ctx.sessionID;
  trade.Side = sideWord(v[6]);
  trade.Volume = readNumber(v[7]).value_or(0);
  trade.Price = readNumber(v[8]).value_or(0);
  // The provider's time when it can be read; otherwise the receive time stands in silently.
  // TimestampMs always records when the report arrived.
  trade.TransactTime = parseTransactTime(v[9]).value_or(ctx.receivedAt);
  trade.TimestampMs = unixMillis(ctx.receivedAt);

  addLine(out, "[FIX] TradeCaptureReport from {}: {} {} {:.2f} @ {:.5f} (TradeID={}, Date={})",
          ctx.sessionName, trade.Side, trade.Symbol, trade.Volume, trade.Price, tradeID,
          trade.TradeDate);
  out.record(std::move(trade), Delivery::kTryAndReport);
}

void tradeCaptureReportAck(const MessageView& msg, const HandlerContext& ctx, HandlerOutput& out) {
  static constexpr FieldTag kTags[] = {FieldTag("749"), FieldTag("750"), FieldTag("58"),
                                       FieldTag("568"), FieldTag("748")};
  std::string_view v[std::size(kTags)];
  msg.fields(kTags, v);
  const std::string_view result = v[0];
  const std::string_view status = v[1];
  const std::string_view text = v[2];
  addLine(out,
          "[FIX] TradeCaptureReportAck from {}: TradeReqID={}, Result={}, Status={}, "
          "TotalReports={}, Text={}",
          ctx.sessionName, v[3], result, status, v[4], text);

  if (result == "99" || status == "2") addLine(out, "[FIX] Trade request rejected: {}", text);
}

}  // namespace fix::handlers
