// The one table from MsgType to handler, the handlers of the messages that are only logged,
// and the lines for records that could not be delivered.
#include <array>
#include <utility>

#include "handlers/handler_set.hpp"
#include "wire/session_level.hpp"

namespace fix {

namespace handlers {
namespace {

// Found through the table like an application handler, so the session's Reject yields both a log
// line and a record.
void reject(const MessageView& msg, const HandlerContext& ctx, HandlerOutput& out) {
  // Each value lands in v at its tag's position here, so this order and the indices below must
  // change together: 371 is third, hence RefTagID takes v[2].
  static constexpr FieldTag kTags[] = {FieldTag("45"), FieldTag("58"), FieldTag("371"),
                                       FieldTag("372"), FieldTag("373")};
  std::string_view v[std::size(kTags)];
  msg.fields(kTags, v);
  addLine(out, "[FIX] Received Reject from {}: RefSeqNum={}, Text={}", ctx.sessionName, v[0], v[1]);
  SessionReject r;
  r.SessionID = ctx.sessionID;
  // A sequence number that does not parse becomes 0, while the log line above still shows the raw
  // text.
  r.RefSeqNum = parseDecimalInt(v[0]).value_or(0);
  r.Text = v[1];
  r.RefTagID = v[2];
  r.RefMsgType = v[3];
  r.Reason = v[4];
  r.Timestamp = ctx.receivedAt;
  // describeUndelivered has no text for this type, so if the record is not taken, the line above
  // is the only trace.
  out.record(std::move(r), Delivery::kTry);
}

void businessReject(const MessageView& msg, const HandlerContext& ctx, HandlerOutput& out) {
  // The order differs from reject's: 45 is v[3] here but v[0] there, so indices cannot be copied
  // between the two.
  static constexpr FieldTag kTags[] = {FieldTag("372"), FieldTag("380"), FieldTag("58"),
                                       FieldTag("45"), FieldTag("379")};
  std::string_view v[std::size(kTags)];
  msg.fields(kTags, v);
  addLine(out, "[FIX] BusinessReject from {}: RefMsgType={}, Reason={}, Text={}", ctx.sessionName,
          v[0], v[1], v[2]);
  BusinessMessageReject r;
  r.RefSeqNum = parseDecimalInt(v[3]).value_or(0);
  r.RefMsgType = v[0];
  r.BusinessRejectRefID = v[4];
  r.BusinessRejectReason = v[1];
  r.Text = v[2];
  r.SessionID = ctx.sessionID;
  r.Timestamp = ctx.receivedAt;
  out.record(std::move(r), Delivery::kTry);
}

// Logs only and makes no record; the type is read from the message again because a Handler is not
// passed it.
void unknownType(const MessageView& msg, const HandlerContext& ctx, HandlerOutput& out) {
  addLine(out, "[FIX] Received message type {} from {}", msg.field("35"), ctx.sessionName);
}

}  // namespace
}  // namespace handlers

// Compares whole strings, case included: "AE" gives tradeCaptureReport, "0" gives nullptr and an
// unlisted "ZZ" gives unknownType. Callers must test for nullptr before calling the result.
Handler findHandler(std::string_view msgType) {
  // Market data first: nearly every message is a snapshot or a refresh.
  static constexpr std::array<std::pair<std::string_view, Handler>, 11> kTable = {{
      {"W", handlers::marketDataSnapshot},
      {"X", handlers::marketDataIncremental},
      {"8", handlers::executionReport},
      {"9", handlers::orderCancelReject},
      {"Y", handlers::marketDataReject},
      {"3", handlers::reject},
      {"j", handlers::businessReject},
      {"AE", handlers::tradeCaptureReport},
      {"AO", handlers::requestForPositionsAck},
      {"AP", handlers::positionReport},
      {"AQ", handlers::tradeCaptureReportAck},
  }};
  for (const auto& [type, handler] : kTable)
    if (type == msgType) return handler;
  // The Reject is in the table above; the rest of the session's own messages are its alone.
  if (isSessionLevel(msgType)) return nullptr;
  return handlers::unknownType;
}

// unknownType has internal linkage, so code outside this file can recognise it only through this
// comparison.
bool isUnknownTypeHandler(Handler handler) {
  return handler == handlers::unknownType;
}

// Goes by the record's type alone and cannot see its Delivery: a refresh's quote, sent with kTry,
// would get the same text as a snapshot's, so the caller decides when to ask. Types without a
// branch leave the line unchanged.
void describeUndelivered(const Record& r, std::string& line) {
  auto add = [&](fmt::format_string<const std::string&> f, const std::string& what) {
    fmt::format_to(std::back_inserter(line), f, what);
  };
  if (const auto* md = std::get_if<MarketData>(&r)) {
    add("[FIX] MarketData channel full, dropping quote for {}", md->Symbol);
  } else if (const auto* p = std::get_if<Position>(&r)) {
    add("[FIX] Position channel full, dropping position for {}", p->Symbol);
  } else if (const auto* t = std::get_if<TradeCapture>(&r)) {
    add("[FIX] Trade channel full, dropping trade {}", t->TradeID);
  } else if (const auto* o = std::get_if<OrderStatus>(&r)) {
    add("[FIX] Order status channel full, dropping status of order {}", o->ClOrdID);
  } else if (const auto* b = std::get_if<Book>(&r)) {
    add("[FIX] Book channel full, dropping book for {}", b->Symbol);
  } else if (const auto* e = std::get_if<ExecutionReport>(&r)) {
    // Reports go out with kWait, which waits while the queue is full, so this text names the
    // shutdown instead of a full channel.
    add("[FIX] Execution report for order {} not queued: gateway shutting down", e->OrderID);
  }
}

}  // namespace fix
