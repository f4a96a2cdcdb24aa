// The simulated provider's orders, fills and positions, kept per FIX session (per client
// CompID) in memory. It knows nothing of FIX messages or sockets: requests come in as the text
// of their fields, and answers go out as the reports the caller turns into messages. Codes
// (side, order type, order status, execution type, reject reasons) are FIX 4.4's own, so that
// the caller can copy them into messages as they are.
//
// Matching rules, chosen to keep the simulator simple and its fills predictable:
// - fills are always whole: an order fills completely or not at all;
// - a market order fills at once at the current quote, a buy at the offer, a sell at the bid;
// - a limit order fills at its own limit price as soon as the quote reaches it (buy: offer <=
//   limit, sell: bid >= limit), on arrival or at a later quote;
// - a stop or stop-limit order is triggered when the quote reaches its stop price (buy: offer
//   >= stop, sell: bid <= stop), on arrival or later, and then acts as a market or limit order;
// - IOC and FOK orders that cannot fill on arrival are canceled at once (with whole fills the
//   two mean the same); day and GTC orders rest until filled or canceled.
//
// Not thread-safe: the caller serialises access (the provider holds one lock for the book and
// the sending of its answers, so that reports leave in the order the book made them).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sim {

// FIX 4.4 codes used by the book.
namespace code {
const char kBuy = '1';
const char kSell = '2';

const char kMarket = '1';
const char kLimit = '2';
const char kStop = '3';
const char kStopLimit = '4';

const char kDay = '0';
const char kGoodTillCancel = '1';
const char kImmediateOrCancel = '3';
const char kFillOrKill = '4';

// OrdStatus (39)
const char kStatusNew = '0';
const char kStatusFilled = '2';
const char kStatusCanceled = '4';
const char kStatusRejected = '8';

// ExecType (150)
const char kExecNew = '0';
const char kExecCanceled = '4';
const char kExecReplaced = '5';
const char kExecRejected = '8';
const char kExecTrade = 'F';
const char kExecStatus = 'I';

// OrdRejReason (103)
const int kRejectUnknownSymbol = 1;
const int kRejectDuplicateOrder = 6;
const int kRejectUnsupportedCharacteristic = 11;
const int kRejectIncorrectQuantity = 13;
const int kRejectOther = 99;

// CxlRejResponseTo (434)
const char kResponseToCancel = '1';
const char kResponseToReplace = '2';

// CxlRejReason (102)
const int kCancelTooLate = 0;
const int kCancelUnknownOrder = 1;
const int kCancelDuplicateClOrdId = 6;
const int kCancelOther = 99;
}  // namespace code

// Top of book of one instrument.
struct Quote {
  double bid = 0;
  double offer = 0;
};

struct Order {
  std::string orderId;
  std::string clOrdId;  // the name the client knows it by now: it changes on cancel and replace
  std::string account;  // empty when the client gave none
  std::string symbol;
  char side = code::kBuy;
  char ordType = code::kMarket;
  char timeInForce = code::kDay;
  double quantity = 0;  // 0 when the client's could not be read
  bool hasPrice = false;
  double price = 0;
  bool hasStopPx = false;
  double stopPx = 0;
  bool triggered = false;  // a stop or stop-limit whose stop price has been reached
  char status = code::kStatusNew;
  double cumQty = 0;
  double avgPx = 0;

  bool resting() const { return status == code::kStatusNew; }
  double leavesQty() const { return resting() ? quantity - cumQty : 0; }
};

// One ExecutionReport's worth: the event and the order as it stands after it.
struct ExecReport {
  char execType = code::kExecNew;
  Order order;
  std::string execId;
  std::string origClOrdId;  // set when answering a cancel or a replace
  double lastQty = 0;
  double lastPx = 0;
  int rejectReason = -1;  // OrdRejReason, only on rejects
  std::string text;
  std::string transactTime;
};

// One OrderCancelReject's worth.
struct CancelReject {
  std::string orderId;  // "NONE" when the order is unknown
  std::string clOrdId;
  std::string origClOrdId;
  char ordStatus = code::kStatusRejected;
  char responseTo = code::kResponseToCancel;
  int reason = code::kCancelOther;
  std::string text;
};

// The answers to one request, in the order they are to be sent.
struct Outcome {
  std::vector<ExecReport> reports;
  std::vector<CancelReject> cancelRejects;
};

// A report made because a quote moved, with the session it belongs to.
struct SessionReport {
  std::string session;
  ExecReport report;
};

struct Fill {
  std::string execId;
  std::string tradeReportId;  // stays the same however often the trade is reported
  std::string orderId;
  std::string clOrdId;
  std::string account;
  std::string symbol;
  char side = code::kBuy;
  double quantity = 0;
  double price = 0;
  std::string transactTime;  // UTC YYYYMMDD-HH:MM:SS.sss; its first eight characters are the date
};

// The net of a session's fills in one symbol: positive long, negative short, and the average
// price at which the open quantity was entered.
struct Position {
  std::string symbol;
  double net = 0;
  double averagePrice = 0;
};

// Requests carry each field's text as received; an empty text is a field that was absent.
struct NewOrderRequest {
  std::string clOrdId;
  std::string account;
  std::string symbol;
  std::string side;
  std::string ordType;
  std::string quantity;
  std::string price;
  std::string stopPx;
  std::string timeInForce;
};

struct CancelRequest {
  std::string origClOrdId;
  std::string clOrdId;
  std::string orderId;
  std::string symbol;
  std::string side;
};

struct ReplaceRequest {
  std::string origClOrdId;
  std::string clOrdId;
  std::string orderId;
  std::string account;
  std::string symbol;
  std::string side;
  std::string quantity;
  std::string ordType;
  std::string price;
  std::string stopPx;
  std::string timeInForce;
};

struct StatusRequest {
  std::string clOrdId;
  std::string orderId;
  std::string symbol;
  std::string side;
};

class OrderBook {
 public:
  // `symbols` are the instruments that can be traded. `runId` goes into every identifier the
  // book makes, so that a restarted provider never repeats one; `clock` gives the UTC time
  // that reports and fills are stamped with.
  OrderBook(std::vector<std::string> symbols, std::string runId,
            std::function<std::string()> clock);

  bool knows(const std::string& symbol) const;

  // Takes the instrument's new quote and fills or triggers the resting orders it reaches, in
  // every session, oldest order first.
  std::vector<SessionReport> onQuote(const std::string& symbol, const Quote& quote);

  Outcome newOrder(const std::string& session, const NewOrderRequest& request);
  Outcome cancel(const std::string& session, const CancelRequest& request);
  Outcome replace(const std::string& session, const ReplaceRequest& request);
  Outcome status(const std::string& session, const StatusRequest& request);

  // The session's non-zero net positions, in symbol order; only `symbol`'s when it is given.
  std::vector<Position> positions(const std::string& session, const std::string& symbol) const;
  // The session's fills, oldest first; only `symbol`'s when it is given.
  std::vector<Fill> trades(const std::string& session, const std::string& symbol) const;

  // A new identifier "<kind>-<runId>-<n>", unique within the run (n counts for all kinds).
  std::string newId(const std::string& kind);

 private:
  struct SessionBook {
    std::vector<Order> orders;                // in arrival order
    std::map<std::string, size_t> byClOrdId;  // current ClOrdID -> index in orders
    std::map<std::string, size_t> byOrderId;  // OrderID -> index in orders
    std::vector<Fill> fills;
  };

  Order* find(SessionBook& book, const std::string& clOrdId, const std::string& orderId);
  bool liveClOrdId(const SessionBook& book, const std::string& clOrdId) const;
  void rename(SessionBook& book, Order& order, const std::string& clOrdId);
  // Fills or triggers `order` if the instrument's current quote allows it.
  void execute(SessionBook& book, Order& order, std::vector<ExecReport>& reports);
  // execute(), then the cancel of an IOC or FOK order that is still open.
  void settle(SessionBook& book, Order& order, std::vector<ExecReport>& reports);
  void fill(SessionBook& book, Order& order, double price, std::vector<ExecReport>& reports);
  CancelReject checkAmendable(const SessionBook& book, const Order* order,
                              const std::string& clOrdId, const std::string& origClOrdId,
                              char responseTo) const;
  ExecReport report(char execType, const Order& order);

  std::vector<std::string> symbols_;
  std::string runId_;
  std::function<std::string()> clock_;
  unsigned long long nextId_ = 1;
  std::map<std::string, Quote> quotes_;
  std::map<std::string, SessionBook> sessions_;
};

// "open", "filled", "canceled" or "rejected", for texts and log lines.
std::string statusWord(char ordStatus);

// A decimal number as FIX text: no exponent, at least `minDecimals` decimals, no trailing
// zeros beyond those, and no binary noise (at most ten decimals).
std::string formatDecimal(double value, int minDecimals);

}  // namespace sim
