// Position reports (AP), which become Position records, and acknowledgements of position
// requests (AO), which are only logged.
#include "handlers/handler_set.hpp"
#include "wire/field_values.hpp"

namespace fix::handlers {

// Turns a position report into a log line and a Position record, and a request acknowledgement
// into log lines alone. In a report, result 2 in tag 728 ends the work before any record is built;
// a missing or different result still yields one. The record is moved out last because the log
// line is formatted from its members.
void positionReport(const MessageView& msg, const HandlerContext& ctx, HandlerOutput& out) {
  static constexpr FieldTag kTags[] = {FieldTag("710"), FieldTag("55"),  FieldTag("728"),
                                       FieldTag("1"),   FieldTag("704"), FieldTag("705"),
                                       FieldTag("730")};
  std::string_view v[std::size(kTags)];
  msg.fields(kTags, v);
  const std::string_view posReqID = v[0];
  const std::string_view symbol = v[1];

  if (v[2] == "2") {
    addLine(out, "[FIX] PositionReport from {}: No positions found (PosReqID={})", ctx.sessionName,
            posReqID);
    return;
  }

  Position position;
  position.Symbol = symbol;
  position.PosReqID = posReqID;
  position.SessionID = ctx.sessionID;
  position.Account = v[3];
  position.Timestamp = ctx.receivedAt;
  position.TimestampMs = unixMillis(ctx.receivedAt);

  // The side is that of the first non-zero quantity, long before short; no net position is
  // formed. "Non-zero" is a text test: 704=0.0 counts as a long position of 0.
  const std::string_view longQty = v[4];
  const std::string_view shortQty = v[5];
  // For example, 704=100 with 705=30 gives BUY 100, not 70, and 704=0 with 705=30 gives SELL 30.
  // When both are empty or "0", Side and Volume keep their initial values and the record still
  // goes out.
  if (!longQty.empty() && longQty != "0") {
    position.Side = "BUY";
    position.Volume = readNumber(longQty).value_or(0);
  } else if (!shortQty.empty() && shortQty != "0") {
    position.Side = "SELL";
    position.Volume = readNumber(shortQty).value_or(0);
  }
  // A missing or unreadable price becomes 0, which consumers cannot tell from a price sent as 0.
  position.EntryPrice = readNumber(v[6]).value_or(0);

  addLine(out, "[FIX] PositionReport from {}: {} {} {:.2f} @ {:.5f} (PosReqID={})", ctx.sessionName,
          position.Side, symbol, position.Volume, position.EntryPrice, posReqID);
  out.record(std::move(position), Delivery::kTryAndReport);
}

// Logs the acknowledgement's fields as received, then adds a second line when the codes mean there
// are no positions or a refusal.
void requestForPositionsAck(const MessageView& msg, const HandlerContext& ctx, HandlerOutput& out) {
  static constexpr FieldTag kTags[] = {FieldTag("710"), FieldTag("728"), FieldTag("729"),
                                       FieldTag("58"), FieldTag("727")};
  std::string_view v[std::size(kTags)];
  msg.fields(kTags, v);
  const std::string_view posReqID = v[0];
  const std::string_view result = v[1];
  const std::string_view status = v[2];
  const std::string_view text = v[3];
  addLine(out,
          "[FIX] RequestForPositionsAck from {}: PosReqID={}, Result={}, Status={}, "
          "TotalReports={}, Text={}",
          ctx.sessionName, posReqID, result, status, v[4], text);

  // The result is tested before the status, so 728=2 with 729=2 logs that no positions were found,
  // not a rejection. Other combinations, such as result 0 with status 0, add nothing to the first
  // line.
  if (result == "2") {
    addLine(out, "[FIX] No positions found for PosReqID={}", posReqID);
  } else if (result == "1" || status == "2") {
    addLine(out, "[FIX] Position request rejected: {}", text);
  }
}

}  // namespace fix::handlers
