// Order entry: every request is checked in full before the send path is asked for a number, so
// a refused one leaves neither a number used nor a byte on the wire.
#include <chrono>

#include "orders/order_requests.hpp"
#include "session/session.hpp"
#include "wire/field_text.hpp"
#include "wire/field_values.hpp"
#include "wire/framing.hpp"
#include "wire/program_fields.hpp"

namespace fix {

namespace {

// The calendar day of `now` in UTC, not local time: 23:30 UTC on 7 March 2024 gives "20240307"
// wherever the gateway runs. The padding keeps the text at eight digits, as a date field needs.
std::string businessDate(WallTime now) {
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(now)};
  return fmt::format("{:04}{:02}{:02}", int(date.year()), unsigned(date.month()),
                     unsigned(date.day()));
}

// For the log lines only. Without a price the text is empty, separator included, so a market
// order's line simply has no price part. A price that cannot be formatted shows as "?" instead of
// failing a request that has already gone out.
std::string priceText(const std::optional<double>& price) {
  if (!price) return {};
  return fmt::format(" @ {}", formatDecimal(*price).value_or("?"));
}

// A request that failed after it took its number is stored and goes out again if the
// counterparty asks for a resend once reconnected: the caller must know it by its ID, since it
// may still reach the counterparty.
Error writeFailure(const Error& err, int64_t seqNum, std::string_view what, const std::string& id) {
  // Zero means that the send path never gave the request a number, so nothing was stored and
  // nothing can be resent: a plain failure, after which the caller may try again.
  if (seqNum == 0) return Error::wrap(err, "failed to send {}: {}", what, err);
  return Error::wrap(err,
                     "{} {} not written: {}; it is kept for a resend and may still reach the "
                     "counterparty",
                     what, id, err);
}

// A ClOrdID claimed for one request: given back when the request took no number, since then
// nothing went out under it and the caller may use it again.
class HeldClOrdID {
 public:
  // Keeps a view, not a copy: the ID's string must outlive this object. The callers declare the
  // claimed ID before it, so it is destroyed after it.
  HeldClOrdID(RequestIDSource& ids, std::string_view id) : ids_(ids), id_(id) {}
  // Runs on every way out of the caller, so an early return between the claim and the send, such
  // as a failed withID, gives the ID back without code of its own.
  ~HeldClOrdID() {
    if (!kept_) ids_.release(id_);
  }
  // A copy would release the same ID a second time, perhaps after another request had claimed it.
  HeldClOrdID(const HeldClOrdID&) = delete;
  HeldClOrdID& operator=(const HeldClOrdID&) = delete;
  // To be called once the send has returned, whether or not the write worked: a message that took
  // a number may still be resent under this ID, so the ID stays used. Without this call the ID is
  // released.
  void keepIfNumbered(int64_t seqNum) { kept_ = seqNum != 0; }

 private:
  RequestIDSource& ids_;
  std::string_view id_;
  bool kept_ = false;
};

}  // namespace

// A snapshot: the session may log out as soon as the lock is let go. The requests call this before
// they claim or draw an ID, so that a session that is not logged on uses none up.
Result<StreamPtr> Session::loggedInConnection() const {
  ReaderLock lock(mu_);
  StreamPtr conn = loggedInStream(state_);
  if (!conn)
    return Error::format(ErrorCode::kState, "session not logged in: {}", statusText(state_));
  return conn;
}

// For position and trade requests. An ID from the caller is passed on as it is, with no claim and
// no check for a repeat here; only an empty one draws from the counter.
Result<std::string> Session::requestID(const std::string& given) {
  if (!given.empty()) return given;
  Result<std::string> id = requestIDs_.next(env_.clock->now());
  if (id.err) return Error::wrap(id.err, "cannot make a request ID: {}", id.err);
  return id;
}

// Unlike requestID, this also takes a caller's own ID to the source, which may refuse it. That
// error goes back unchanged, since "cannot make a request ID" would be untrue of an ID that was
// given.
Result<std::string> Session::claimClOrdID(const std::string& given) {
  Result<std::string> id = requestIDs_.claimClOrdID(given, env_.clock->now());
  if (id.err && given.empty()) return Error::wrap(id.err, "cannot make a request ID: {}", id.err);
  return id;
}

// The one way from the requests in this file to the send path. `underLock` records what must be
// known before an answer can come. `order` is the request's ClOrdID, or null for requests that are
// not followed in the order table; it is kept as a pointer, so the string must live until the send
// returns.
Session::SendOutcome Session::sendRequest(const StreamPtr& conn, std::string_view msgType,
                                          std::string fields, std::function<void()> underLock,
                                          const std::string* order) {
  Outgoing request;
  request.msgType = msgType;
  request.ownFields = std::move(fields);
  request.underLock = std::move(underLock);
  // Before the write, so that a reject racing it finds the number.
  if (order != nullptr)
    request.beforeWrite = [this, order, msgType](int64_t seqNum) {
      // Ties the sequence number and message type to the ClOrdID, for a reject that names the
      // refused message by number and not by ID.
      orders_.sentAs(*order, seqNum, msgType);
    };
  return send(conn, std::move(request));
}

// What is recorded about an order wins: for a known one the caller's symbol, side and account are
// ignored. The result is a copy, so cancelOrder and replaceOrder can change it without touching
// the table.
Result<OrderIdentity> Session::namedOrder(const std::string& clOrdID, const std::string& symbol,
                                          std::optional<Side> side,
                                          const std::string& account) const {
  if (std::optional<OrderIdentity> known = orders_.identity(clOrdID)) return std::move(*known);
  if (symbol.empty() || !side)
    return Error::format(ErrorCode::kConfiguration,
                         "unknown order {}: its symbol and side are needed", clOrdID);
  // Only these three are filled in for an unknown order; quantity, type and prices keep their
  // defaults until the caller sets them.
  OrderIdentity order;
  order.Symbol = symbol;
  order.side = *side;
  order.Account = account.empty() ? config_.TradingAccount : account;
  return order;
}

// The order of steps matters: check the content, check the connection, claim the ID, build the
// fields, send. Each step that can refuse comes before the one that uses something up, and `held`
// undoes the claim if a later step fails.
Result<std::string> Session::sendOrder(const NewOrder& order) {
  if (Error e = checkExtraFields(order.ExtraFields, "D", applVersion())) return e;
  // One reading of the clock serves both the default TransactTime and the time recorded in the
  // order table, so the two agree.
  const WallTime now = env_.clock->now();
  const OrderIdentity identity =
      newOrderIdentity(order, order.Account.empty() ? config_.TradingAccount : order.Account);
  // Checked in full before a new ID is drawn, so that a refused order draws none.
  Result<RequestFields> request = newOrderSingleRequest(
      identity, order.ClOrdID, formatSendingTime(order.TransactTime.value_or(now)),
      order.ExtraFields, applVersion());
  if (request.err) return request.err;
  Result<StreamPtr> conn = loggedInConnection();
  if (conn.err) return conn.err;
  Result<std::string> clOrdID = claimClOrdID(order.ClOrdID);
  if (clOrdID.err) return clOrdID.err;
  HeldClOrdID held(requestIDs_, *clOrdID.value);
  const std::string& id = *clOrdID.value;
  Result<std::string> fields = request.value.get().withID(id);
  if (fields.err) return fields.err;

  // Tells whether the send path got as far as recording the order. It may refuse earlier, and then
  // there is no entry to withdraw.
  bool added = false;
  SendOutcome sent = sendRequest(
      *conn.value, "D", std::move(fields).value,
      [&] {
        // Recorded under the state lock, before the write, so that an execution report arriving
        // right after the write finds its order.
        orders_.added(id, identity, now);
        added = true;
      },
      &id);
  held.keepIfNumbered(sent.seqNum);
  // Only an order that took no number is withdrawn. One whose write failed stays in the table,
  // since a resend may still deliver it and bring reports. `held` releases the ID on return, after
  // this line, so the ID cannot be claimed again while the old entry is there.
  if (added && sent.seqNum == 0) orders_.withdrawn(id);
  if (sent.err) return writeFailure(sent.err, sent.seqNum, "order", id);
  // The stop price is shown only when there is no limit price: a stop-limit order logs its limit
  // alone.
  logf("[FIX] Sent NewOrderSingle to {}: ClOrdID={}, {} {} {} {}{}, SeqNum={}", config_.Name, id,
       sideWord(order.side), formatDecimal(order.OrderQty).value_or("?"), order.Symbol,
       ordTypeWord(order.Type), priceText(order.Price ? order.Price : order.StopPx), sent.seqNum);
  return id;
}

// Follows the steps of sendOrder, but the ID claimed is the cancel's own; the order to cancel is
// named by OrigClOrdID.
Result<std::string> Session::cancelOrder(const OrderCancel& cancel) {
  if (Error e = checkFieldText("OrigClOrdID", cancel.OrigClOrdID, true)) return e;
  if (Error e = checkExtraFields(cancel.ExtraFields, "F", applVersion())) return e;
  Result<OrderIdentity> order =
      namedOrder(cancel.OrigClOrdID, cancel.Symbol, cancel.side, cancel.Account);
  if (order.err) return order.err;
  OrderIdentity& o = order.value.get();
  // A quantity from the caller replaces the recorded one in this request only, as `o` is a copy.
  if (cancel.OrderQty) o.OrderQty = *cancel.OrderQty;
  // The order goes by the ClOrdID of its latest accepted replace.
  std::optional<OrderStatus> known = orders_.find(cancel.OrigClOrdID);
  // If order A was replaced by B and the replace accepted, find("A") gives a status whose ClOrdID
  // is B, and the cancel names B. For an order not in the table the caller's ID is used as given.
  const std::string origClOrdID = known ? known->ClOrdID : cancel.OrigClOrdID;
  Result<RequestFields> request =
      orderCancelRequest(o, origClOrdID, cancel.ClOrdID, formatSendingTime(env_.clock->now()),
                         cancel.ExtraFields, applVersion());
  if (request.err) return request.err;
  Result<StreamPtr> conn = loggedInConnection();
  if (conn.err) return conn.err;
  Result<std::string> clOrdID = claimClOrdID(cancel.ClOrdID);
  if (clOrdID.err) return clOrdID.err;
  HeldClOrdID held(requestIDs_, *clOrdID.value);
  const std::string& id = *clOrdID.value;
  Result<std::string> fields = request.value.get().withID(id);
  if (fields.err) return fields.err;

  // Makes the cancel's ID known as a name of the order before the write, so that an answer
  // carrying that ID can be matched to the order.
  SendOutcome sent = sendRequest(
      *conn.value, "F", std::move(fields).value, [&] { orders_.named(id, origClOrdID); }, &id);
  held.keepIfNumbered(sent.seqNum);
  if (sent.err) return writeFailure(sent.err, sent.seqNum, "cancel", id);
  logf("[FIX] Sent OrderCancelRequest to {}: ClOrdID={}, OrigClOrdID={}, SeqNum={}", config_.Name,
       id, origClOrdID, sent.seqNum);
  return id;
}

// The request states the order's full terms, not just the changes: it starts from the recorded
// identity and lays the caller's values over it.
Result<std::string> Session::replaceOrder(const OrderReplace& replace) {
  if (Error e = checkFieldText("OrigClOrdID", replace.OrigClOrdID, true)) return e;
  if (Error e = checkExtraFields(replace.ExtraFields, "G", applVersion())) return e;
  Result<OrderIdentity> order =
      namedOrder(replace.OrigClOrdID, replace.Symbol, replace.side, replace.Account);
  if (order.err) return order.err;
  OrderIdentity& o = order.value.get();
  const bool known = orders_.knows(replace.OrigClOrdID);
  if (!known) {
    // An unknown order has no recorded terms to fall back on, so type and quantity must come from
    // the caller, besides the symbol and side that namedOrder has already asked for.
    if (!replace.Type || !replace.OrderQty)
      return Error::format(ErrorCode::kConfiguration,
                           "unknown order {}: its order type and quantity are needed",
                           replace.OrigClOrdID);
    o.Type = *replace.Type;
  } else if (replace.Type && *replace.Type != o.Type) {
    // Naming the type the order already has is accepted; only a different one is refused.
    return Error::make(ErrorCode::kConfiguration, "a replace cannot change the order type");
  }
  // An empty field means "unchanged", not "remove". With 100 @ 1.10 recorded, a replace that sets
  // only Price to 1.20 goes out as 100 @ 1.20.
  if (replace.OrderQty) o.OrderQty = *replace.OrderQty;
  if (replace.Price) o.Price = *replace.Price;
  if (replace.StopPx) o.StopPx = *replace.StopPx;
  if (replace.TIF) o.TIF = *replace.TIF;
  std::optional<OrderStatus> status = orders_.find(replace.OrigClOrdID);
  const std::string origClOrdID = status ? status->ClOrdID : replace.OrigClOrdID;
  Result<RequestFields> request =
      orderReplaceRequest(o, origClOrdID, replace.ClOrdID, formatSendingTime(env_.clock->now()),
                          replace.ExtraFields, applVersion());
  if (request.err) return request.err;
  Result<StreamPtr> conn = loggedInConnection();
  if (conn.err) return conn.err;
  Result<std::string> clOrdID = claimClOrdID(replace.ClOrdID);
  if (clOrdID.err) return clOrdID.err;
  HeldClOrdID held(requestIDs_, *clOrdID.value);
  const std::string& id = *clOrdID.value;
  Result<std::string> fields = request.value.get().withID(id);
  if (fields.err) return fields.err;

  // Unlike a cancel, the new terms in `o` are handed over with the new ID, so that the table has
  // them before the counterparty can answer.
  SendOutcome sent = sendRequest(
      *conn.value, "G", std::move(fields).value, [&] { orders_.named(id, origClOrdID, o); }, &id);
  held.keepIfNumbered(sent.seqNum);
  if (sent.err) return writeFailure(sent.err, sent.seqNum, "replace", id);
  logf("[FIX] Sent OrderCancelReplaceRequest to {}: ClOrdID={}, OrigClOrdID={}, {} {}{}, SeqNum={}",
       config_.Name, id, origClOrdID, formatDecimal(o.OrderQty).value_or("?"), o.Symbol,
       priceText(o.Price ? o.Price : o.StopPx), sent.seqNum);
  return id;
}

// Makes and claims no ID, since the query carries the order's own. The ID returned is the one
// sent, which differs from the caller's when the order has been replaced: asking about A after an
// accepted replace by B returns B.
Result<std::string> Session::requestOrderStatus(const OrderStatusQuery& query) {
  if (Error e = checkFieldText("ClOrdID", query.ClOrdID, true)) return e;
  if (Error e = checkExtraFields(query.ExtraFields, "H", applVersion())) return e;
  Result<OrderIdentity> order = namedOrder(query.ClOrdID, query.Symbol, query.side, {});
  if (order.err) return order.err;
  std::optional<OrderStatus> status = orders_.find(query.ClOrdID);
  const std::string clOrdID = status ? status->ClOrdID : query.ClOrdID;
  Result<std::string> fields =
      orderStatusFields(order.value, clOrdID, query.ExtraFields, applVersion());
  if (fields.err) return fields.err;
  Result<StreamPtr> conn = loggedInConnection();
  if (conn.err) return conn.err;
  // Nothing is recorded before the write: the query adds no order and gives no order a new name.
  SendOutcome sent = sendRequest(*conn.value, "H", std::move(fields).value);
  if (sent.err) return Error::wrap(sent.err, "failed to send order status request: {}", sent.err);
  logf("[FIX] Sent OrderStatusRequest to {}: ClOrdID={}, SeqNum={}", config_.Name, clOrdID,
       sent.seqNum);
  return clOrdID;
}

Result<std::string> Session::requestPositions(const PositionQuery& query) {
  if (Error e = checkExtraFields(query.ExtraFields, "AN", applVersion())) return e;
  // Read once, so that the business date and the time sent with it cannot fall on different sides
  // of midnight.
  const WallTime now = env_.clock->now();
  const std::string account = query.Account.empty() ? config_.TradingAccount : query.Account;
  Result<RequestFields> request =
      positionRequest(query.PosReqID, account, query.Symbol, businessDate(now),
                      formatSendingTime(now), query.ExtraFields, applVersion());
  if (request.err) return request.err;
  Result<StreamPtr> conn = loggedInConnection();
  if (conn.err) return conn.err;
  Result<std::string> posReqID = requestID(query.PosReqID);
  if (posReqID.err) return posReqID.err;
  const std::string& id = *posReqID.value;
  Result<std::string> fields = request.value.get().withID(id);
  if (fields.err) return fields.err;

  // Run by the send path under mu_.
  SendOutcome sent =
      sendRequest(*conn.value, "AN", std::move(fields).value, [&]() GW_REQUIRES(mu_) {
        // Makes room before the insert, so that the recorded requests do not grow without limit
        // over a long session. The entry dropped is the first in the container's own order.
        if (posSubscriptions_.size() >= kMaxPositionRequests)
          posSubscriptions_.erase(posSubscriptions_.begin());
        PositionQuery& recorded = posSubscriptions_[id];
        // The query is copied first and then given the ID and account really sent, since the
        // caller may have left both empty.
        recorded = query;
        recorded.PosReqID = id;
        recorded.Account = account;
      });
  if (sent.err) return Error::wrap(sent.err, "failed to send position request: {}", sent.err);
  logf("[FIX] Sent RequestForPositions to {}: PosReqID={}, Account={}, SeqNum={}", config_.Name, id,
       account, sent.seqNum);
  return id;
}

// Nothing is recorded for this request; the returned ID is what the caller has to match the
// reports with.
Result<std::string> Session::requestTradeCaptureReports(const TradeQuery& query) {
  if (Error e = checkExtraFields(query.ExtraFields, "AD", applVersion())) return e;
  Result<RequestFields> request =
      tradeCaptureRequest(query.TradeRequestID, query.Symbol, query.ExtraFields, applVersion());
  if (request.err) return request.err;
  Result<StreamPtr> conn = loggedInConnection();
  if (conn.err) return conn.err;
  Result<std::string> tradeRequestID = requestID(query.TradeRequestID);
  if (tradeRequestID.err) return tradeRequestID.err;
  Result<std::string> fields = request.value.get().withID(*tradeRequestID.value);
  if (fields.err) return fields.err;
  SendOutcome sent = sendRequest(*conn.value, "AD", std::move(fields).value);
  if (sent.err) return Error::wrap(sent.err, "failed to send trade capture request: {}", sent.err);
  logf("[FIX] Sent TradeCaptureReportRequest to {}: TradeRequestID={}, SeqNum={}", config_.Name,
       *tradeRequestID.value, sent.seqNum);
  return tradeRequestID;
}

// Accepts an earlier ID of a replaced order too, so the ClOrdID in the result may differ from the
// one asked for. Empty when the order is not known.
std::optional<OrderStatus> Session::order(const std::string& clOrdID) const {
  return orders_.find(clOrdID);
}

std::vector<OrderStatus> Session::orders() const {
  return orders_.all();
}

// Brings an incoming record into the order table and returns what the table makes of it. Only
// these three record types bear on orders; any other gives nullopt and changes nothing.
std::optional<OrderStatus> Session::applyToOrders(const Record& record) {
  if (const auto* report = std::get_if<ExecutionReport>(&record)) return orders_.apply(*report);
  if (const auto* reject = std::get_if<OrderCancelReject>(&record)) return orders_.apply(*reject);
  if (const auto* reject = std::get_if<BusinessMessageReject>(&record))
    return orders_.apply(*reject);
  return std::nullopt;
}

}  // namespace fix
