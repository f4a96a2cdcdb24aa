/*
 * Keeps the orders of each client session and answers new, cancel, replace and status requests
 * with execution reports or cancel rejects. A request is checked first; an accepted order is
 * stored, acknowledged and matched at once against the last quote of its symbol, and one left
 * resting is tried again at each later quote. Orders fill whole or not at all, and each fill is
 * also recorded in its session, where positions and trades are worked out from it on demand.
 * Quotes are shared between sessions, while orders, their names and fills are not.
 */
#include "order_book.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace sim {

namespace {

// Quantities and prices below this are taken as zero: sums of decimal fractions in binary
// floating point leave noise far smaller than any tick or lot.
const double kEpsilon = 1e-9;

// Reads a plain decimal ("12", "0.5", "2650.10") that must fill the whole text. Exponents,
// hexadecimal, infinities and surrounding blanks are refused: the FIX type is a decimal.
bool parseDecimal(const std::string& text, double& value) {
  // At least one digit is required and one point allowed, so "5." and ".5" pass while "-" and "."
  // do not.
  size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  size_t digits = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  if (digits == 0) return false;
  value = strtod(text.c_str(), nullptr);
  return std::isfinite(value);
}

// The value is written even when the answer is false: "-5" is stored and then refused. Callers
// must not use it after a failure.
bool parsePositive(const std::string& text, double& value) {
  return parseDecimal(text, value) && value > kEpsilon;
}

// The code when `text` is one of `allowed`, otherwise 0.
char parseCode(const std::string& text, const char* allowed) {
  if (text.size() != 1) return 0;
  for (const char* c = allowed; *c != '\0'; ++c) {
    if (text[0] == *c) return *c;
  }
  return 0;
}

// What goes into the message when the client's code was not understood: its first character,
// so that the report still says what it answers.
char echoCode(const std::string& text) {
  return text.empty() ? '?' : text[0];
}

bool usesPrice(char ordType) {
  return ordType == code::kLimit || ordType == code::kStopLimit;
}
bool usesStopPx(char ordType) {
  return ordType == code::kStop || ordType == code::kStopLimit;
}

// parseCode walks these lists up to the zero character, so each must end with one.
const char kSides[] = {code::kBuy, code::kSell, '\0'};
const char kOrdTypes[] = {code::kMarket, code::kLimit, code::kStop, code::kStopLimit, '\0'};
const char kTimesInForce[] = {code::kDay, code::kGoodTillCancel, code::kImmediateOrCancel,
                              code::kFillOrKill, '\0'};

// The order-type-dependent fields of an order after `ordType`, `price` and `stopPx` have been
// applied to it; empty when they fit together, otherwise the reason they do not.
std::string checkPrices(Order& order, const std::string& priceText, const std::string& stopPxText) {
  // Texts that are given are parsed before the order type is looked at, so a market order with
  // Price "abc" is refused although it needs no price. An empty text leaves the order's field
  // alone, so a replace without Price keeps the price the order had.
  if (!priceText.empty()) {
    if (!parsePositive(priceText, order.price)) return "Bad Price: " + priceText;
    order.hasPrice = true;
  }
  if (!stopPxText.empty()) {
    if (!parsePositive(stopPxText, order.stopPx)) return "Bad StopPx: " + stopPxText;
    order.hasStopPx = true;
  }
  if (usesPrice(order.ordType) && !order.hasPrice)
    return std::string(order.ordType == code::kLimit ? "Limit" : "Stop-limit") +
           " order without Price (44)";
  if (usesStopPx(order.ordType) && !order.hasStopPx)
    return std::string(order.ordType == code::kStop ? "Stop" : "Stop-limit") +
           " order without StopPx (99)";
  // A price the order type has no use for is dropped, so that reports do not show it.
  if (!usesPrice(order.ordType)) {
    order.hasPrice = false;
    order.price = 0;
  }
  if (!usesStopPx(order.ordType)) {
    order.hasStopPx = false;
    order.stopPx = 0;
  }
  return std::string();
}

}  // namespace

OrderBook::OrderBook(std::vector<std::string> symbols, std::string runId,
                     std::function<std::string()> clock)
    : symbols_(std::move(symbols)), runId_(std::move(runId)), clock_(std::move(clock)) {}

bool OrderBook::knows(const std::string& symbol) const {
  return std::find(symbols_.begin(), symbols_.end(), symbol) != symbols_.end();
}

// One counter serves each kind of ID, so the numbers within a kind have gaps: with run ID R, an
// order may get ORD-R-7 and its first report EXE-R-8.
std::string OrderBook::newId(const std::string& kind) {
  return kind + "-" + runId_ + "-" + std::to_string(nextId_++);
}

// Takes down the order as it stands now, so callers set its status and quantities first. Each call
// uses up a new ExecID and reads the clock.
ExecReport OrderBook::report(char execType, const Order& order) {
  ExecReport r;
  r.execType = execType;
  r.order = order;
  r.execId = newId("EXE");
  r.transactTime = clock_();
  return r;
}

// OrderID is tried when the ClOrdID is empty or unknown, so a request with a wrong ClOrdID and a
// right OrderID still finds the order. The result points into book.orders; nullptr means that
// neither matched.
Order* OrderBook::find(SessionBook& book, const std::string& clOrdId, const std::string& orderId) {
  auto byName = book.byClOrdId.find(clOrdId);
  if (!clOrdId.empty() && byName != book.byClOrdId.end()) return &book.orders[byName->second];
  auto byId = book.byOrderId.find(orderId);
  if (!orderId.empty() && byId != book.byOrderId.end()) return &book.orders[byId->second];
  return nullptr;
}

// Only an open order blocks its ClOrdID. Once it is filled or canceled the name can be used again,
// and byClOrdId then leads to the newer order.
bool OrderBook::liveClOrdId(const SessionBook& book, const std::string& clOrdId) const {
  auto it = book.byClOrdId.find(clOrdId);
  return it != book.byClOrdId.end() && book.orders[it->second].resting();
}

// The old name's entry is erased only if it still leads to this order, since a name can pass on to
// another one. The OrderID stays valid throughout. The order must already be in byOrderId, as at()
// throws otherwise.
void OrderBook::rename(SessionBook& book, Order& order, const std::string& clOrdId) {
  size_t index = book.byOrderId.at(order.orderId);
  auto old = book.byClOrdId.find(order.clOrdId);
  if (old != book.byClOrdId.end() && old->second == index) book.byClOrdId.erase(old);
  order.clOrdId = clOrdId;
  book.byClOrdId[clOrdId] = index;
}

// Fills all that is left, so a single price is also the average price. The remaining quantity has
// to be read before cumQty is raised. The stored fill and the report share one ExecID and time, so
// they can be matched.
void OrderBook::fill(SessionBook& book, Order& order, double price,
                     std::vector<ExecReport>& reports) {
  const double quantity = order.quantity - order.cumQty;
  order.cumQty = order.quantity;
  order.avgPx = price;
  order.status = code::kStatusFilled;
  ExecReport r = report(code::kExecTrade, order);
  r.lastQty = quantity;
  r.lastPx = price;

  Fill f;
  f.execId = r.execId;
  f.tradeReportId = newId("TRD");
  f.orderId = order.orderId;
  f.clOrdId = order.clOrdId;
  f.account = order.account;
  f.symbol = order.symbol;
  f.side = order.side;
  f.quantity = quantity;
  f.price = price;
  f.transactTime = r.transactTime;
  book.fills.push_back(f);
  reports.push_back(r);
}

// Does nothing without a quote for the symbol or once the order is closed. A buy trades against
// the offer, a sell against the bid.
void OrderBook::execute(SessionBook& book, Order& order, std::vector<ExecReport>& reports) {
  auto found = quotes_.find(order.symbol);
  if (!order.resting() || found == quotes_.end()) return;
  const Quote& quote = found->second;
  const bool buy = order.side == code::kBuy;
  // A buy stop at 105 waits while the offer is below 105; a sell stop at 95 waits while the bid is
  // above 95. The flag then stays set, so a triggered stop-limit goes on as a limit order even if
  // the market turns back.
  if (usesStopPx(order.ordType) && !order.triggered) {
    if (buy ? quote.offer < order.stopPx : quote.bid > order.stopPx) return;
    order.triggered = true;
  }
  if (order.ordType == code::kMarket || order.ordType == code::kStop) {
    fill(book, order, buy ? quote.offer : quote.bid, reports);
  } else if (buy ? quote.offer <= order.price : quote.bid >= order.price) {
    fill(book, order, order.price, reports);
  }
}

// The first attempt at an order just accepted or replaced. IOC and FOK act alike because a fill is
// always whole: what is still open afterwards is canceled, even a stop that has not triggered. Day
// and GTC orders stay for onQuote.
void OrderBook::settle(SessionBook& book, Order& order, std::vector<ExecReport>& reports) {
  execute(book, order, reports);
  if (!order.resting()) return;
  if (order.timeInForce != code::kImmediateOrCancel && order.timeInForce != code::kFillOrKill)
    return;
  order.status = code::kStatusCanceled;
  ExecReport r = report(code::kExecCanceled, order);
  r.text = std::string(order.timeInForce == code::kFillOrKill ? "FOK" : "IOC") +
           " order not filled at once";
  reports.push_back(r);
}

// The quote is stored first because execute reads it from quotes_. Orders of a session are tried
// in the order they were accepted, and nothing is taken off the quote, so one quote can fill
// several.
std::vector<SessionReport> OrderBook::onQuote(const std::string& symbol, const Quote& quote) {
  quotes_[symbol] = quote;
  std::vector<SessionReport> out;
  for (auto& session : sessions_) {
    SessionBook& book = session.second;
    std::vector<ExecReport> reports;
    for (Order& order : book.orders) {
      if (order.symbol == symbol) execute(book, order, reports);
    }
    for (ExecReport& r : reports) out.push_back(SessionReport{session.first, std::move(r)});
  }
  return out;
}

// A refused order gets an OrderID and a report but is not stored, so a later status request does
// not find it.
Outcome OrderBook::newOrder(const std::string& session, const NewOrderRequest& request) {
  SessionBook& book = sessions_[session];
  Outcome out;
  Order order;
  order.orderId = newId("ORD");
  order.clOrdId = request.clOrdId;
  order.account = request.account;
  order.symbol = request.symbol;
  const char side = parseCode(request.side, kSides);
  const char ordType = parseCode(request.ordType, kOrdTypes);
  const char timeInForce =
      request.timeInForce.empty() ? code::kDay : parseCode(request.timeInForce, kTimesInForce);
  order.side = side != 0 ? side : echoCode(request.side);
  order.ordType = ordType != 0 ? ordType : echoCode(request.ordType);
  order.timeInForce = timeInForce != 0 ? timeInForce : echoCode(request.timeInForce);
  const bool quantityRead = parsePositive(request.quantity, order.quantity);
  // A refused quantity such as "-5" has already been written, so it is cleared before the
  // rejection reports the order.
  if (!quantityRead) order.quantity = 0;

  // -1 stands for no objection. The first check that fails decides the reason; prices come last
  // because they need a known order type.
  int reason = -1;
  std::string why;
  if (liveClOrdId(book, request.clOrdId)) {
    reason = code::kRejectDuplicateOrder;
    why = "Duplicate ClOrdID: " + request.clOrdId + " names an open order";
  } else if (!knows(request.symbol)) {
    reason = code::kRejectUnknownSymbol;
    why = "Unknown symbol: " + request.symbol;
  } else if (side == 0) {
    reason = code::kRejectUnsupportedCharacteristic;
    why = "Unsupported Side: " + request.side;
  } else if (ordType == 0) {
    reason = code::kRejectUnsupportedCharacteristic;
    why = "Unsupported OrdType: " + request.ordType;
  } else if (timeInForce == 0) {
    reason = code::kRejectUnsupportedCharacteristic;
    why = "Unsupported TimeInForce: " + request.timeInForce;
  } else if (!quantityRead) {
    reason = code::kRejectIncorrectQuantity;
    why = request.quantity.empty() ? std::string("Order without OrderQty (38)")
                                   : "Bad OrderQty: " + request.quantity + " (must be above 0)";
  } else {
    why = checkPrices(order, request.price, request.stopPx);
    if (!why.empty()) {
      reason = code::kRejectOther;
    } else if (order.ordType == code::kMarket && quotes_.count(order.symbol) == 0) {
      reason = code::kRejectOther;
      why = "No quote for " + order.symbol + " yet";
    }
  }
  if (reason >= 0) {
    order.status = code::kStatusRejected;
    ExecReport r = report(code::kExecRejected, order);
    r.rejectReason = reason;
    r.text = why;
    out.reports.push_back(r);
    return out;
  }

  // The maps hold the order's index, which stays right because orders are appended and closed ones
  // are kept.
  book.orders.push_back(order);
  const size_t index = book.orders.size() - 1;
  book.byOrderId[order.orderId] = index;
  book.byClOrdId[order.clOrdId] = index;
  Order& stored = book.orders[index];
  // New is reported before matching, so it comes ahead of any trade or cancel for the order. From
  // here on the stored order is the one to change, not the local one.
  out.reports.push_back(report(code::kExecNew, stored));
  settle(book, stored, out.reports);
  return out;
}

// The OrderCancelReject for a cancel or replace of an order that is unknown or not open, or
// whose new ClOrdID is taken; nothing (reason -1) when the request can go ahead.
CancelReject OrderBook::checkAmendable(const SessionBook& book, const Order* order,
                                       const std::string& clOrdId, const std::string& origClOrdId,
                                       char responseTo) const {
  CancelReject reject;
  reject.clOrdId = clOrdId;
  reject.origClOrdId = origClOrdId;
  reject.responseTo = responseTo;
  reject.reason = -1;
  const char* what = responseTo == code::kResponseToCancel ? "cancel" : "replace";
  if (order == nullptr) {
    reject.orderId = "NONE";
    reject.ordStatus = code::kStatusRejected;
    reject.reason = code::kCancelUnknownOrder;
    reject.text = "Unknown order: OrigClOrdID=" + origClOrdId;
    return reject;
  }
  reject.orderId = order->orderId;
  reject.ordStatus = order->status;
  if (!order->resting()) {
    reject.reason = code::kCancelTooLate;
    reject.text =
        std::string("Too late to ") + what + ": the order is " + statusWord(order->status);
  } else if (liveClOrdId(book, clOrdId)) {
    // The order's own name counts as taken while it is open, so a request that reuses it as the
    // new ClOrdID ends up here.
    reject.reason = code::kCancelDuplicateClOrdId;
    reject.text = "Duplicate ClOrdID: " + clOrdId + " names an open order";
  }
  return reject;
}

Outcome OrderBook::cancel(const std::string& session, const CancelRequest& request) {
  SessionBook& book = sessions_[session];
  Outcome out;
  Order* order = find(book, request.origClOrdId, request.orderId);
  CancelReject reject =
      checkAmendable(book, order, request.clOrdId, request.origClOrdId, code::kResponseToCancel);
  if (reject.reason >= 0) {
    out.cancelRejects.push_back(reject);
    return out;
  }
  // Saved before rename overwrites it. The request's OrigClOrdID would not do, as the order may
  // have been found by its OrderID.
  const std::string previous = order->clOrdId;
  order->status = code::kStatusCanceled;
  // From now on the order is known by the cancel's ClOrdID, as FIX has it.
  rename(book, *order, request.clOrdId);
  ExecReport r = report(code::kExecCanceled, *order);
  r.origClOrdId = previous;
  out.reports.push_back(r);
  return out;
}

Outcome OrderBook::replace(const std::string& session, const ReplaceRequest& request) {
  SessionBook& book = sessions_[session];
  Outcome out;
  Order* order = find(book, request.origClOrdId, request.orderId);
  CancelReject reject =
      checkAmendable(book, order, request.clOrdId, request.origClOrdId, code::kResponseToReplace);
  if (reject.reason < 0) {
    // The changed order is built aside and only takes the old one's place once it is sound.
    Order changed = *order;
    // Fields left empty keep the order's values. An unknown code puts 0 here, which the checks
    // below refuse before the changed order is used.
    if (!request.ordType.empty()) changed.ordType = parseCode(request.ordType, kOrdTypes);
    if (!request.timeInForce.empty())
      changed.timeInForce = parseCode(request.timeInForce, kTimesInForce);
    std::string why;
    if (!request.symbol.empty() && request.symbol != order->symbol) {
      why = "Symbol cannot be changed (order is " + order->symbol + ")";
    } else if (!request.side.empty() && parseCode(request.side, kSides) != order->side) {
      why = "Side cannot be changed";
    } else if (!request.ordType.empty() && parseCode(request.ordType, kOrdTypes) == 0) {
      why = "Unsupported OrdType: " + request.ordType;
    } else if (!request.timeInForce.empty() && parseCode(request.timeInForce, kTimesInForce) == 0) {
      why = "Unsupported TimeInForce: " + request.timeInForce;
    } else if (!request.quantity.empty() && !parsePositive(request.quantity, changed.quantity)) {
      why = "Bad OrderQty: " + request.quantity + " (must be above 0)";
    } else {
      why = checkPrices(changed, request.price, request.stopPx);
    }
    if (!why.empty()) {
      reject.reason = code::kCancelOther;
      reject.text = why;
    } else {
      const std::string previous = order->clOrdId;
      // A replaced stop is armed again against its new stop price; settle() below triggers it
      // at once if the market is already there.
      changed.triggered = false;
      *order = changed;
      rename(book, *order, request.clOrdId);
      if (!request.account.empty()) order->account = request.account;
      ExecReport r = report(code::kExecReplaced, *order);
      r.origClOrdId = previous;
      out.reports.push_back(r);
      settle(book, *order, out.reports);
      return out;
    }
  }
  out.cancelRejects.push_back(reject);
  return out;
}

Outcome OrderBook::status(const std::string& session, const StatusRequest& request) {
  SessionBook& book = sessions_[session];
  Outcome out;
  Order* order = find(book, request.clOrdId, request.orderId);
  if (order != nullptr) {
    out.reports.push_back(report(code::kExecStatus, *order));
    return out;
  }
  Order unknown;
  unknown.orderId = "NONE";
  unknown.clOrdId = request.clOrdId;
  unknown.symbol = request.symbol;
  const char side = parseCode(request.side, kSides);
  unknown.side = side != 0 ? side : echoCode(request.side);
  unknown.ordType = 0;
  unknown.status = code::kStatusRejected;
  ExecReport r = report(code::kExecStatus, unknown);
  r.text = "Unknown order: ClOrdID=" + request.clOrdId;
  out.reports.push_back(r);
  return out;
}

std::vector<Position> OrderBook::positions(const std::string& session,
                                           const std::string& symbol) const {
  std::vector<Position> out;
  // Looked up with find, so that asking for positions does not create a book for an unknown
  // session.
  auto found = sessions_.find(session);
  if (found == sessions_.end()) return out;
  std::map<std::string, Position> bySymbol;
  // Fills are replayed oldest first, as the average depends on their order. Buying 10 at 100 and
  // 10 at 110 gives 20 at 105; selling 5 at 120 leaves 15, still at 105; selling 20 at 90 then
  // leaves 5 short at 90.
  for (const Fill& f : found->second.fills) {
    if (!symbol.empty() && f.symbol != symbol) continue;
    Position& p = bySymbol[f.symbol];
    p.symbol = f.symbol;
    const double signedQty = f.side == code::kBuy ? f.quantity : -f.quantity;
    const double before = p.net;
    p.net += signedQty;
    if (std::fabs(p.net) < kEpsilon) {
      // Setting the noise to exactly 0 lets the last loop drop flat positions with a plain
      // comparison.
      p.net = 0;
      p.averagePrice = 0;
    } else if (std::fabs(before) < kEpsilon || (before > 0) == (signedQty > 0)) {
      // Adding to the position (or opening it): the entry price is the weighted average.
      p.averagePrice =
          (p.averagePrice * std::fabs(before) + f.price * f.quantity) / std::fabs(p.net);
    } else if ((before > 0) != (p.net > 0)) {
      // Through zero: what is left was all entered at this fill's price.
      p.averagePrice = f.price;
    }
    // Reducing the position leaves the entry price of what remains as it was.
  }
  for (const auto& entry : bySymbol) {
    if (entry.second.net != 0) out.push_back(entry.second);
  }
  return out;
}

std::vector<Fill> OrderBook::trades(const std::string& session, const std::string& symbol) const {
  std::vector<Fill> out;
  auto found = sessions_.find(session);
  if (found == sessions_.end()) return out;
  for (const Fill& f : found->second.fills) {
    if (symbol.empty() || f.symbol == symbol) out.push_back(f);
  }
  return out;
}

// The words are chosen to follow "the order is" in checkAmendable's text.
std::string statusWord(char ordStatus) {
  switch (ordStatus) {
    case code::kStatusNew:
      return "open";
    case code::kStatusFilled:
      return "filled";
    case code::kStatusCanceled:
      return "canceled";
    case code::kStatusRejected:
      return "rejected";
    default:
      return std::string("in status ") + ordStatus;
  }
}

// Gives at most ten decimals and cuts trailing zeros down to minDecimals: 2650.1 with 2 gives
// "2650.10", and 2650 with 0 gives "2650", without the point. A negative minDecimals counts as 0.
std::string formatDecimal(double value, int minDecimals) {
  char buffer[64];
  snprintf(buffer, sizeof buffer, "%.10f", value);
  std::string text = buffer;
  // Noise below the tenth decimal can round a tiny negative value to "-0.0000000000".
  if (text[0] == '-' && text.find_first_of("123456789") == std::string::npos) text.erase(0, 1);
  const size_t point = text.find('.');
  size_t keep = text.size();
  while (keep > point + 1 + static_cast<size_t>(std::max(minDecimals, 0)) &&
         text[keep - 1] == '0') {
    --keep;
  }
  if (keep == point + 1) keep = point;
  return text.substr(0, keep);
}

}  // namespace sim
