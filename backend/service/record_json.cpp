/*
 * Turns records and session events into bus messages. encodeRecord() picks the fieldsOf() overload
 * for the record's type, puts the common header fields in front of what it returns, and derives
 * subject and message id from the same arguments. encodeEvent() builds the same header for events,
 * which have no record behind them. Nothing here keeps state, so equal input gives an equal
 * message, and a record encoded twice carries the same id.
 */
#include "record_json.hpp"

#include <charconv>
#include <chrono>

#include <nlohmann/json.hpp>

#include "subject.hpp"

namespace fix::service {

namespace {

using Json = nlohmann::ordered_json;

// Counts from the clock's epoch; an integer avoids the rounding a double would bring at this size.
int64_t nanos(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// What differs between record types: `kind` ends up both in the subject and in the payload, and
// `fields` follows the header in the order written.
struct Encoded {
  const char* kind;
  std::string symbolToken;  // market data only
  Json fields;
};

// One overload per record type, chosen by the std::visit in encodeRecord(); a type added to Record
// without one does not compile. Prices and sizes go through decimalText(), so readers get text
// rather than a JSON number.
Encoded fieldsOf(const MarketData& r) {
  return {"md",
          subjectToken(r.Symbol),
          {{"symbol", r.Symbol},
           {"bid", decimalText(r.Bid)},
           {"ask", decimalText(r.Ask)},
           {"bidSize", decimalText(r.BidSize)},
           {"askSize", decimalText(r.AskSize)},
           {"mdReqID", r.MDReqID},
           {"timeNs", nanos(r.Timestamp)}}};
}
Encoded fieldsOf(const MarketDataReject& r) {
  return {"mdreject", {}, {{"mdReqID", r.MDReqID}, {"reason", r.Reason}, {"text", r.Text}}};
}
Encoded fieldsOf(const ExecutionReport& r) {
  return {"exec",
          {},
          {{"orderID", r.OrderID},
           {"clOrdID", r.ClOrdID},
           {"origClOrdID", r.OrigClOrdID},
           {"execType", r.ExecType},
           {"ordStatus", r.OrdStatus},
           {"symbol", r.Symbol},
           {"side", r.Side},
           {"volume", decimalText(r.Volume)},
           {"price", decimalText(r.Price)},
           {"lastQty", decimalText(r.LastQty)},
           {"lastPx", decimalText(r.LastPx)},
           {"cumQty", decimalText(r.CumQty)},
           {"leavesQty", decimalText(r.LeavesQty)},
           {"avgPx", decimalText(r.AvgPx)},
           {"lpOrderID", r.LPOrderID},
           {"text", r.Text},
           {"possDup", r.PossDup},
           {"transactTimeNs", nanos(r.TransactTime)},
           {"timeNs", nanos(r.Timestamp)}}};
}
// Carries two times: timestampMs is passed on as the record has it, timeNs is converted from
// Timestamp.
Encoded fieldsOf(const OrderStatus& r) {
  return {"order",
          {},
          {{"orderID", r.OrderID},
           {"clOrdID", r.ClOrdID},
           {"symbol", r.Symbol},
           {"side", r.Side},
           {"ordStatus", r.OrdStatus},
           {"ordType", r.OrdType},
           {"price", decimalText(r.Price)},
           {"orderQty", decimalText(r.OrderQty)},
           {"cumQty", decimalText(r.CumQty)},
           {"leavesQty", decimalText(r.LeavesQty)},
           {"avgPx", decimalText(r.AvgPx)},
           {"account", r.Account},
           {"text", r.Text},
           {"timestampMs", r.TimestampMs},
           {"timeNs", nanos(r.Timestamp)}}};
}
Encoded fieldsOf(const Position& r) {
  return {"position",
          {},
          {{"symbol", r.Symbol},
           {"side", r.Side},
           {"volume", decimalText(r.Volume)},
           {"entryPrice", decimalText(r.EntryPrice)},
           {"currentPnL", decimalText(r.CurrentPnL)},
           {"posReqID", r.PosReqID},
           {"account", r.Account},
           {"positionID", r.PositionID},
           {"timestampMs", r.TimestampMs},
           {"timeNs", nanos(r.Timestamp)}}};
}
Encoded fieldsOf(const TradeCapture& r) {
  return {"trade",
          {},
          {{"tradeID", r.TradeID},
           {"orderID", r.OrderID},
           {"clOrdID", r.ClOrdID},
           {"symbol", r.Symbol},
           {"side", r.Side},
           {"volume", decimalText(r.Volume)},
           {"price", decimalText(r.Price)},
           {"account", r.Account},
           {"tradeDate", r.TradeDate},
           {"timestampMs", r.TimestampMs},
           {"transactTimeNs", nanos(r.TransactTime)}}};
}
// Both kinds of reject share a subject; msgType tells them apart.
Encoded fieldsOf(const SessionReject& r) {
  return {"reject",
          {},
          {{"msgType", "3"},
           {"refSeqNum", r.RefSeqNum},
           {"refTagID", r.RefTagID},
           {"refMsgType", r.RefMsgType},
           {"reason", r.Reason},
           {"text", r.Text},
           {"timeNs", nanos(r.Timestamp)}}};
}
// Shares its kind with the overload above but not its fields: this one names the order, the other
// the refused message. A reader has to look at msgType before the rest.
Encoded fieldsOf(const OrderCancelReject& r) {
  return {"reject",
          {},
          {{"msgType", "9"},
           {"orderID", r.OrderID},
           {"clOrdID", r.ClOrdID},
           {"origClOrdID", r.OrigClOrdID},
           {"ordStatus", r.OrdStatus},
           {"responseTo", r.ResponseTo},
           {"cxlRejReason", r.CxlRejReason},
           {"text", r.Text},
           {"timeNs", nanos(r.Timestamp)}}};
}

// Has a kind of its own, so a subscriber to the "reject" subject does not get these.
Encoded fieldsOf(const BusinessMessageReject& r) {
  return {"bmr",
          {},
          {{"refSeqNum", r.RefSeqNum},
           {"refMsgType", r.RefMsgType},
           {"businessRejectRefID", r.BusinessRejectRefID},
           {"businessRejectReason", r.BusinessRejectReason},
           {"text", r.Text},
           {"timeNs", nanos(r.Timestamp)}}};
}

// A book's levels as [price, size] pairs, best first.
Encoded fieldsOf(const Book& r) {
  // Starting from an explicit array makes an empty side come out as [] and not as null. The levels
  // keep the order they have in the record.
  auto levels = [](const std::vector<BookLevel>& side) {
    Json out = Json::array();
    for (const BookLevel& l : side) out.push_back({decimalText(l.Price), decimalText(l.Size)});
    return out;
  };
  return {"book",
          {},
          {{"symbol", r.Symbol},
           {"bids", levels(r.Bids)},
           {"asks", levels(r.Asks)},
           {"timeNs", nanos(r.Timestamp)}}};
}

}  // namespace

// std::to_chars without a precision gives the shortest text that round-trips: 0.1 + 0.2 gives
// "0.30000000000000004", 19 characters, well within the buffer. It writes no terminating zero, so
// the end comes from res.ptr. Infinity and NaN become "inf" and "nan", which JSON could not hold
// as numbers.
std::string decimalText(double v) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

// For prefix "fix", session "LP1", inSeq 42 and index 1, an execution report gets subject
// "fix.LP1.exec" (if subjectToken() leaves the name as it is) and id "LP1:42:1". The index keeps
// several records with the same inSeq apart.
BusMessage encodeRecord(std::string_view prefix, std::string_view session, const Record& record,
                        int64_t inSeq, uint32_t index) {
  Encoded e = std::visit([](const auto& r) { return fieldsOf(r); }, record);
  Json j{{"schema", kSchemaVersion},
         {"kind", e.kind},
         {"session", session},
         {"inSeq", inSeq},
         {"idx", index}};
  // Assigning by key would overwrite a header field of the same name, so no fieldsOf() may use
  // schema, kind, session, inSeq or idx.
  for (auto& [k, v] : e.fields.items()) j[k] = std::move(v);
  BusMessage m;
  m.marketData = std::holds_alternative<MarketData>(record);
  m.subject = std::string(prefix) + "." + subjectToken(session) + "." + e.kind;
  // The symbol as a last token lets a subscriber choose instruments by subject.
  if (m.marketData) m.subject += "." + e.symbolToken;
  m.msgId = std::string(session) + ":" + std::to_string(inSeq) + ":" + std::to_string(index);
  // Written on one line. Bytes that are not valid UTF-8 are replaced by U+FFFD; with the default
  // handler dump() would throw on them, and text fields may hold such bytes.
  m.payload = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return m;
}

// inSeq and idx are fixed at 0 to keep the header the same as a record's. `n` is both the
// payload's time and the end of the id, so two events of one session with the same `n` would share
// an id. marketData stays false, which puts events on the side that spills.
BusMessage encodeEvent(std::string_view prefix, std::string_view session, std::string_view type,
                       std::string_view reason, int64_t n) {
  Json j{{"schema", kSchemaVersion},
         {"kind", "event"},
         {"session", session},
         {"inSeq", 0},
         {"idx", 0},
         {"type", type},
         {"reason", reason},
         {"timeNs", n}};
  BusMessage m;
  m.subject = std::string(prefix) + "." + subjectToken(session) + ".event";
  m.msgId = std::string(session) + ":event:" + std::to_string(n);
  m.payload = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return m;
}

}  // namespace fix::service
