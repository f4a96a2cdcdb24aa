// provider-sim: a local stand-in for the ORLEQ provider's FIX 4.4 server, so that the console
// tool and the gateway can be run end to end on one machine. It is a QuickFIX acceptor: it
// takes the logons of ORLEQ1 and ORLEQ2 (its own CompID is ORLEQ; any Username and Password),
// streams made-up top-of-book quotes and fills orders against them.
//
// Command line:
//   provider-sim [--port N] [--rate QUOTES_PER_SECOND] [--dict PATH] [--store DIR]
//                [--sender ID] [--targets ID,ID] [--reset-on-logon] [--seed N]
//   --port     listening port on 127.0.0.1 (default 12336, the provider's; 0 picks a free one)
//   --rate     snapshots per second and subscription (default 4)
//   --dict     FIX 4.4 data dictionary (default: the one in tests/peers of this source tree)
//   --store    keep messages and sequence numbers in QuickFIX file stores under DIR; without
//              it they live in memory and every run starts at sequence number 1
//   --sender / --targets   CompIDs (default ORLEQ and ORLEQ1,ORLEQ2)
//   --reset-on-logon       start both sequence numbers at 1 on every logon
//   --seed     seed of the random walk (default: a random one)
//
// Market data: a MarketDataRequest (V) is answered per symbol. XAUUSD (around 2650.00),
// XAGUSD (31.20), EURUSD (1.0850) and GBPUSD (1.2700) get a snapshot (35=W: 262 echoed, 55, a
// bid 269=0 and an offer 269=1 entry with 270 price and 271 size) at once and, when the request
// asks for updates (263=1), a new snapshot `rate` times a second until the session logs out or
// the request is disabled (263=2). Prices follow a random walk of a few ticks per quote with a
// realistic spread; sizes are 1 to 10. Any other symbol gets MarketDataRequestReject (35=Y:
// 262 echoed, 281=0, 58=Unknown symbol: <symbol>). Every instrument moves `rate` times a
// second whether anyone subscribes or not, so that resting orders can fill.
//
// Trading: each session (client CompID) has its own orders, fills and positions, in memory
// only: they are gone when the program ends. OrderIDs, ExecIDs and report IDs read
// "<kind>-<run>-<n>", <run> being the start time in milliseconds in base 36, so that they do
// not repeat after a restart. Fills are always whole. See order_book.hpp for the rules.
// - NewOrderSingle (D): ExecutionReport 150=0 39=0, then 150=F 39=2 (32 31 14 151=0 6) when it
//   fills. A market order (40=1) fills at once at the quote, a buy at the offer, a sell at the
//   bid. A limit order (40=2, 44) fills at its limit price once the offer (buy) is at or below
//   it or the bid (sell) at or above it, on arrival or with a later quote. A stop (40=3, 99) or
//   stop-limit (40=4, 44 and 99) order is triggered once the offer (buy) is at or above the
//   stop price or the bid (sell) at or below it, and then acts as a market or limit order.
//   IOC and FOK orders (59=3, 4) that do not fill on arrival are canceled (150=4 39=4) at once;
//   day and GTC orders rest until filled or canceled. An unknown symbol, a missing or non-positive
//   OrderQty, a limit order without 44, a stop order without 99, an unsupported 54, 40 or 59,
//   or the ClOrdID of an open order get 150=8 39=8 with 103 and 58 saying why. (A field that
//   is not a number at all is refused by QuickFIX with a session Reject 35=3.)
// - OrderCancelRequest (F): the open order named by 41 (or by 37 when 41 names none) is
//   canceled: 150=4 39=4, 11 = the cancel's ClOrdID, which names the order from then on, 41
//   its previous one. A filled or canceled order gets OrderCancelReject (35=9: 37, 11, 41, 39
//   its status, 434=1, 102=0 too late), an unknown one 35=9 with 37=NONE 39=8 102=1.
// - OrderCancelReplaceRequest (G): the open order takes the new 38, 40, 44, 99 and 59 (44 and
//   99 stay as they were when left out) and the new ClOrdID: 150=5 39=0 with 11 new and 41
//   previous, the OrderID unchanged; it is then checked against the quote at once, so a
//   replace to a marketable price fills straight away. An order that is not open, a ClOrdID
//   that names an open order, a change of symbol or side, or bad values get 35=9 with 434=2.
// - OrderStatusRequest (H): 150=I with the order's 39, 14, 151 and 6; an unknown order gets
//   150=I 39=8 37=NONE with 58=Unknown order.
// - Every ExecutionReport carries 37, 11, 17, 150, 39, 55, 54, 40, 32, 31, 151, 14, 6, 60 and,
//   when they apply, 41, 103, 1 (the order's Account), 38, 44, 99 and 58.
// - RequestForPositions (AN, 724=0): RequestForPositionsAck (35=AO: 721, 710, 727 the number
//   of reports, 728=0 729=0, or 728=2 with 58=No positions found, 1 and 581 echoed), then one
//   PositionReport (35=AP: 721, 710, 728=0, 715, 1, 581, 55, 730 the average entry price,
//   702=1 703=TQ with the net in 704 (long) or 705 (short) and 0 in the other) per symbol
//   whose fills do not net to zero; 55 in the request keeps to that symbol. Another 724 gets
//   728=4 729=2, an unknown 55 728=1 729=2.
// - TradeCaptureReportRequest (AD, 569=0): TradeCaptureReportRequestAck (35=AQ: 568 and 569
//   echoed, 749=0 750=0, 748 the number of reports), then one TradeCaptureReport (35=AE: 571
//   the fill's own TradeReportID, 568, 487=0, 570=N, 17 the fill's ExecID, 37, 11, 55, 54, 32,
//   31, 1, 75, 60) per fill, oldest first; 55 keeps to that symbol. Another 569 gets 749=8
//   750=2, an unknown 55 749=1 750=2.
//
// Standard output: "provider-sim listening on 127.0.0.1:<port>" once ready, then one line per
// logon, logout, subscription, unsubscription and market data reject (none per quote), and
// one per order event:
//   order <client> ClOrdID=.. OrderID=.. buy 1 XAUUSD limit 2600.00 accepted
//   order <client> ClOrdID=.. OrderID=.. buy 1 XAUUSD market filled @ 2650.40
//   order <client> ClOrdID=.. OrderID=.. buy 1 XAUUSD limit 2600.00 canceled: IOC order ...
//   cancel <client> ClOrdID=.. OrigClOrdID=.. OrderID=.. sell 2 EURUSD stop 1.08000 canceled
//   replace <client> ClOrdID=.. OrigClOrdID=.. OrderID=.. now buy 1 XAUUSD limit 2700.00
//   reject <client> ClOrdID=..: <reason>
//   reject <client> cancel|replace ClOrdID=.. OrigClOrdID=..: <reason>
//   status <client> ClOrdID=.. OrderID=.. buy 1 XAUUSD limit 2600.00 open|filled|canceled
//   positions <client> PosReqID=..: EURUSD -1 @ 1.08512 XAUUSD 2 @ 2650.40
//   positions <client> PosReqID=..: no positions
//   trades <client> TradeRequestID=..: <n> trade(s)
//   positions|trades <client> ..: rejected: <reason>
// QuickFIX's session events go to standard error. SIGINT or SIGTERM send logged-on sessions a
// Logout (cut off after 1.5 s without an answer) and end the program with status 0.

#include "order_book.hpp"
#include "order_messages.hpp"
#include "qf_support.hpp"

#include <quickfix/Application.h>
#include <quickfix/FileStore.h>
#include <quickfix/Log.h>
#include <quickfix/Session.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>

namespace {

// Long enough for a responsive counterparty to answer our Logout, short enough for a test
// harness that follows SIGTERM with SIGKILL after two seconds.
const std::chrono::milliseconds kStopLimit(1500);

const char kUsage[] =
    "usage: provider-sim [--port N] [--rate QUOTES_PER_SECOND] [--dict PATH] [--store DIR]\n"
    "                    [--sender ID] [--targets ID,ID] [--reset-on-logon] [--seed N]\n";

struct Options {
  int port = 12336;
  double rate = 4;
  bool seeded = false;
  unsigned seed = 0;
  peers::AcceptorConfig config;
};

bool parseOptions(int argc, char** argv, Options& options, std::string& error) {
  options.config.dictionary = PROVIDER_SIM_DICTIONARY;
  auto own = [&](const std::string& flag, const std::string& value, std::string& err) {
    if (flag == "--rate") {
      char* end = nullptr;
      options.rate = strtod(value.c_str(), &end);
      if (value.empty() || *end != '\0' || !(options.rate > 0 && options.rate <= 1000)) {
        err = "bad rate (0 < rate <= 1000): " + value;
        return false;
      }
      return true;
    }
    int seed = 0;
    if (!peers::parseInt(value, seed)) {
      err = "bad seed: " + value;
      return false;
    }
    options.seeded = true;
    options.seed = static_cast<unsigned>(seed);
    return true;
  };
  return peers::parseFlags(argc, argv, options.port, options.config, {"--rate", "--seed"}, own,
                           error);
}

// One instrument's simulated book, in whole ticks so that prices never pick up binary
// rounding noise.
struct Instrument {
  const char* symbol;
  int decimals;        // a tick is 10^-decimals
  long long startMid;  // in ticks
  int minSpread;       // in ticks
  int maxSpread;       // in ticks
};

const Instrument kInstruments[] = {
    {"XAUUSD", 2, 265000, 30, 50},  // 2650.00, spread 0.30-0.50
    {"XAGUSD", 3, 31200, 20, 30},   // 31.200, spread 0.020-0.030
    {"EURUSD", 5, 108500, 6, 12},   // 1.08500, spread 0.6-1.2 pips
    {"GBPUSD", 5, 127000, 10, 20},  // 1.27000, spread 1.0-2.0 pips
};

const Instrument* findInstrument(const std::string& symbol) {
  for (const Instrument& instrument : kInstruments) {
    if (symbol == instrument.symbol) return &instrument;
  }
  return nullptr;
}

int priceDecimals(const std::string& symbol) {
  const Instrument* instrument = findInstrument(symbol);
  return instrument != nullptr ? instrument->decimals : 0;
}

std::vector<std::string> tradableSymbols() {
  std::vector<std::string> symbols;
  for (const Instrument& instrument : kInstruments) symbols.push_back(instrument.symbol);
  return symbols;
}

// Goes into every OrderID, ExecID and report ID: the start time in milliseconds, in base 36 to
// keep the IDs short. A restarted provider starts later, so its IDs never repeat earlier ones
// (the order book itself is not kept across restarts).
std::string makeRunId() {
  unsigned long long millis =
      static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string id;
  do {
    id.insert(id.begin(), digits[millis % 36]);
    millis /= 36;
  } while (millis > 0);
  return id;
}

sim::Quote numericQuote(const peers::QuoteText& quote) {
  sim::Quote numeric;
  numeric.bid = strtod(quote.bid.c_str(), nullptr);
  numeric.offer = strtod(quote.offer.c_str(), nullptr);
  return numeric;
}

std::string formatTicks(long long ticks, int decimals) {
  long long scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  char buffer[48];
  snprintf(buffer, sizeof buffer, "%lld.%0*lld", ticks / scale, decimals, ticks % scale);
  return buffer;
}

// Random walks of all instruments; the current quote of each is what a new subscriber gets.
class Market {
 public:
  explicit Market(unsigned seed) : random_(seed) {
    for (const Instrument& instrument : kInstruments) {
      mids_[instrument.symbol] = instrument.startMid;
      quotes_[instrument.symbol] = makeQuote(instrument);
    }
  }

  peers::QuoteText current(const Instrument& instrument) {
    std::lock_guard<std::mutex> lock(mu_);
    return quotes_[instrument.symbol];
  }

  // Moves the instrument's mid by up to five ticks either way, drawn back towards its start
  // once it has wandered more than 1% away, and returns the new quote.
  peers::QuoteText step(const Instrument& instrument) {
    std::lock_guard<std::mutex> lock(mu_);
    long long& mid = mids_[instrument.symbol];
    long long move = std::uniform_int_distribution<int>(-5, 5)(random_);
    long long drift = mid - instrument.startMid;
    if (drift * 100 > instrument.startMid) move = -std::llabs(move);
    if (-drift * 100 > instrument.startMid) move = std::llabs(move);
    mid += move;
    return quotes_[instrument.symbol] = makeQuote(instrument);
  }

 private:
  peers::QuoteText makeQuote(const Instrument& instrument) {
    long long mid = mids_[instrument.symbol];
    int spread =
        std::uniform_int_distribution<int>(instrument.minSpread, instrument.maxSpread)(random_);
    long long bid = mid - spread / 2;
    long long offer = bid + spread;
    std::uniform_int_distribution<int> size(1, 10);
    peers::QuoteText quote;
    quote.bid = formatTicks(bid, instrument.decimals);
    quote.bidSize = std::to_string(size(random_));
    quote.offer = formatTicks(offer, instrument.decimals);
    quote.offerSize = std::to_string(size(random_));
    return quote;
  }

  std::mutex mu_;
  std::mt19937 random_;
  std::map<std::string, long long> mids_;
  std::map<std::string, peers::QuoteText> quotes_;
};

struct Subscription {
  FIX::SessionID session;
  std::string mdReqId;
  const Instrument* instrument;
};

std::string clientName(const FIX::SessionID& id) {
  return id.getTargetCompID().getValue();
}

class ProviderApp : public FIX::Application {
 public:
  ProviderApp(Market& market, const std::string& runId)
      : market_(market), book_(tradableSymbols(), runId, peers::utcTimestamp) {
    for (const Instrument& instrument : kInstruments)
      book_.onQuote(instrument.symbol, numericQuote(market_.current(instrument)));
  }

  std::vector<Subscription> subscriptions() {
    std::lock_guard<std::mutex> lock(mu_);
    return subscriptions_;
  }

  // The market has moved: resting orders that the new quotes reach are filled.
  void onQuotes(const std::map<const Instrument*, peers::QuoteText>& quotes) {
    std::lock_guard<std::mutex> lock(tradingMu_);
    for (const auto& entry : quotes) {
      for (const sim::SessionReport& fill :
           book_.onQuote(entry.first->symbol, numericQuote(entry.second))) {
        auto session = sessionsByClient_.find(fill.session);
        if (session != sessionsByClient_.end()) sendReport(fill.report, session->second);
      }
    }
  }

  void onCreate(const FIX::SessionID& id) override {
    std::lock_guard<std::mutex> lock(tradingMu_);
    sessionsByClient_.emplace(clientName(id), id);
  }

  void onLogon(const FIX::SessionID& id) override {
    std::string username;
    {
      std::lock_guard<std::mutex> lock(mu_);
      username = usernames_[id];
    }
    peers::printLine("logon " + clientName(id) + " (Username=" + username + ")");
  }

  void onLogout(const FIX::SessionID& id) override {
    size_t dropped = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
        if (it->session == id) {
          it = subscriptions_.erase(it);
          ++dropped;
        } else {
          ++it;
        }
      }
    }
    std::string line = "logout " + clientName(id);
    if (dropped > 0) line += " (" + std::to_string(dropped) + " subscription(s) stopped)";
    peers::printLine(line);
  }

  void toAdmin(FIX::Message&, const FIX::SessionID&) override {}
  void toApp(FIX::Message&, const FIX::SessionID&) throw(FIX::DoNotSend) override {}

  void fromAdmin(const FIX::Message& message,
                 const FIX::SessionID& id) throw(FIX::FieldNotFound, FIX::IncorrectDataFormat,
                                                 FIX::IncorrectTagValue,
                                                 FIX::RejectLogon) override {
    FIX::MsgType type;
    message.getHeader().getField(type);
    if (type.getValue() != FIX::MsgType_Logon) return;
    FIX::Username username;
    message.getFieldIfSet(username);
    std::lock_guard<std::mutex> lock(mu_);
    usernames_[id] = username.getValue();
  }

  void fromApp(const FIX::Message& message,
               const FIX::SessionID& id) throw(FIX::FieldNotFound, FIX::IncorrectDataFormat,
                                               FIX::IncorrectTagValue,
                                               FIX::UnsupportedMessageType) override {
    FIX::MsgType type;
    message.getHeader().getField(type);
    const std::string& msgType = type.getValue();
    if (msgType == FIX::MsgType_MarketDataRequest) {
      answerMarketDataRequest(message, id);
      return;
    }
    // The book and the sending of its answers share one lock, so that every report leaves in
    // the order the book made it, also when the quote streamer fills an order meanwhile.
    std::lock_guard<std::mutex> lock(tradingMu_);
    const std::string client = clientName(id);
    if (msgType == FIX::MsgType_NewOrderSingle) {
      sendOutcome(book_.newOrder(client, sim::readNewOrder(message)), id);
    } else if (msgType == FIX::MsgType_OrderCancelRequest) {
      sendOutcome(book_.cancel(client, sim::readCancel(message)), id);
    } else if (msgType == FIX::MsgType_OrderCancelReplaceRequest) {
      sendOutcome(book_.replace(client, sim::readReplace(message)), id);
    } else if (msgType == FIX::MsgType_OrderStatusRequest) {
      sendOutcome(book_.status(client, sim::readStatus(message)), id);
    } else if (msgType == FIX::MsgType_RequestForPositions) {
      answerPositionRequest(sim::readPositionRequest(message), id);
    } else if (msgType == FIX::MsgType_TradeCaptureReportRequest) {
      answerTradeRequest(sim::readTradeRequest(message), id);
    } else {
      throw FIX::UnsupportedMessageType();
    }
  }

 private:
  void answerMarketDataRequest(const FIX::Message& message, const FIX::SessionID& id) {
    FIX::MDReqID mdReqId;
    FIX::SubscriptionRequestType subscription;
    message.getField(mdReqId);
    message.getField(subscription);
    const std::string& reqId = mdReqId.getValue();

    if (subscription.getValue() ==
        FIX::SubscriptionRequestType_DISABLE_PREVIOUS_SNAPSHOT_PLUS_UPDATE_REQUEST) {
      unsubscribe(id, reqId);
      return;
    }
    bool stream = subscription.getValue() == FIX::SubscriptionRequestType_SNAPSHOT_PLUS_UPDATES;
    for (const std::string& symbol : peers::requestedSymbols(message)) {
      const Instrument* instrument = findInstrument(symbol);
      if (instrument == nullptr) {
        peers::printLine("reject " + clientName(id) + " " + symbol + " MDReqID=" + reqId +
                         ": Unknown symbol: " + symbol);
        FIX::Message reject = peers::unknownSymbolReject(reqId, symbol);
        FIX::Session::sendToTarget(reject, id);
        continue;
      }
      peers::printLine((stream ? "subscribe " : "snapshot ") + clientName(id) + " " + symbol +
                       " MDReqID=" + reqId);
      FIX::Message snapshot =
          peers::marketDataSnapshot(reqId, symbol, market_.current(*instrument));
      FIX::Session::sendToTarget(snapshot, id);
      if (stream) {
        std::lock_guard<std::mutex> lock(mu_);
        subscriptions_.push_back(Subscription{id, reqId, instrument});
      }
    }
  }

  void unsubscribe(const FIX::SessionID& id, const std::string& reqId) {
    size_t dropped = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
        if (it->session == id && it->mdReqId == reqId) {
          it = subscriptions_.erase(it);
          ++dropped;
        } else {
          ++it;
        }
      }
    }
    peers::printLine("unsubscribe " + clientName(id) + " MDReqID=" + reqId +
                     (dropped > 0 ? "" : " (no such subscription)"));
  }

  // Called with tradingMu_ held.
  void sendOutcome(const sim::Outcome& outcome, const FIX::SessionID& id) {
    for (const sim::ExecReport& report : outcome.reports) sendReport(report, id);
    for (const sim::CancelReject& reject : outcome.cancelRejects) {
      peers::printLine(sim::describe(clientName(id), reject));
      send(sim::cancelReject(reject), id);
    }
  }

  void sendReport(const sim::ExecReport& report, const FIX::SessionID& id) {
    const int decimals = priceDecimals(report.order.symbol);
    peers::printLine(sim::describe(clientName(id), report, decimals));
    send(sim::executionReport(report, decimals), id);
  }

  static void send(FIX::Message message, const FIX::SessionID& id) {
    try {
      // A session that is not logged on only stores the message: a client that logs on again
      // without resetting the sequence numbers gets it through a resend.
      FIX::Session::sendToTarget(message, id);
    } catch (const FIX::SessionNotFound&) {
    }
  }

  // Called with tradingMu_ held.
  void answerPositionRequest(const sim::PositionRequest& request, const FIX::SessionID& id) {
    const std::string line = "positions " + clientName(id) + " PosReqID=" + request.posReqId;
    const std::string ackId = book_.newId("POS");
    std::string refusal;
    int result = FIX::PosReqResult_VALID_REQUEST;
    if (request.posReqType != "0") {
      result = FIX::PosReqResult_REQUEST_FOR_POSITION_NOT_SUPPORTED;
      refusal = "Unsupported PosReqType: " + request.posReqType + " (only 0, positions)";
    } else if (!request.symbol.empty() && !book_.knows(request.symbol)) {
      result = FIX::PosReqResult_INVALID_OR_UNSUPPORTED_REQUEST;
      refusal = "Unknown symbol: " + request.symbol;
    }
    if (!refusal.empty()) {
      peers::printLine(line + ": rejected: " + refusal);
      send(sim::positionsAck(request, ackId, 0, result, FIX::PosReqStatus_REJECTED, refusal), id);
      return;
    }
    const std::vector<sim::Position> positions = book_.positions(clientName(id), request.symbol);
    if (positions.empty()) {
      peers::printLine(line + ": no positions");
      send(sim::positionsAck(request, ackId, 0,
                             FIX::PosReqResult_NO_POSITIONS_FOUND_THAT_MATCH_CRITERIA,
                             FIX::PosReqStatus_COMPLETED, "No positions found"),
           id);
      return;
    }
    std::string summary;
    for (const sim::Position& position : positions) {
      summary += " " + position.symbol + " " + sim::formatDecimal(position.net, 0) + " @ " +
                 sim::formatDecimal(position.averagePrice, priceDecimals(position.symbol));
    }
    peers::printLine(line + ":" + summary);
    send(sim::positionsAck(request, ackId, static_cast<int>(positions.size()),
                           FIX::PosReqResult_VALID_REQUEST, FIX::PosReqStatus_COMPLETED, ""),
         id);
    for (const sim::Position& position : positions) {
      send(sim::positionReport(request, book_.newId("POS"), position,
                               priceDecimals(position.symbol)),
           id);
    }
  }

  // Called with tradingMu_ held.
  void answerTradeRequest(const sim::TradeRequest& request, const FIX::SessionID& id) {
    const std::string line =
        "trades " + clientName(id) + " TradeRequestID=" + request.tradeRequestId;
    std::string refusal;
    int result = FIX::TradeRequestResult_SUCCESSFUL;
    if (request.tradeRequestType != "0") {
      result = FIX::TradeRequestResult_TRADEREQUESTTYPE_NOT_SUPPORTED;
      refusal = "Unsupported TradeRequestType: " + request.tradeRequestType + " (only 0, all)";
    } else if (!request.symbol.empty() && !book_.knows(request.symbol)) {
      result = FIX::TradeRequestResult_INVALID_OR_UNKNOWN_INSTRUMENT;
      refusal = "Unknown symbol: " + request.symbol;
    }
    if (!refusal.empty()) {
      peers::printLine(line + ": rejected: " + refusal);
      send(sim::tradeRequestAck(request, 0, result, FIX::TradeRequestStatus_REJECTED, refusal), id);
      return;
    }
    const std::vector<sim::Fill> fills = book_.trades(clientName(id), request.symbol);
    peers::printLine(line + ": " + std::to_string(fills.size()) + " trade(s)");
    send(sim::tradeRequestAck(request, static_cast<int>(fills.size()),
                              FIX::TradeRequestResult_SUCCESSFUL, FIX::TradeRequestStatus_ACCEPTED,
                              ""),
         id);
    for (const sim::Fill& fill : fills)
      send(sim::tradeCaptureReport(request, fill, priceDecimals(fill.symbol)), id);
  }

  Market& market_;
  std::mutex mu_;
  std::map<FIX::SessionID, std::string> usernames_;
  std::vector<Subscription> subscriptions_;

  std::mutex tradingMu_;  // guards book_ and sessionsByClient_, and orders the sending
  sim::OrderBook book_;
  std::map<std::string, FIX::SessionID> sessionsByClient_;
};

// Runs the market `rate` times a second: every instrument moves once per round, the provider
// fills the resting orders the new quotes reach, and every subscription gets a fresh snapshot
// (so all subscribers of a symbol see the same quote).
class QuoteStreamer {
 public:
  QuoteStreamer(ProviderApp& app, Market& market, double rate)
      : app_(app),
        market_(market),
        period_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(1.0 / rate))),
        thread_([this] { run(); }) {}

  ~QuoteStreamer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  void run() {
    auto next = std::chrono::steady_clock::now() + period_;
    std::unique_lock<std::mutex> lock(mu_);
    while (!wake_.wait_until(lock, next, [this] { return stopping_; })) {
      lock.unlock();
      sendRound();
      lock.lock();
      next += period_;
      // After a stall, carry on from now instead of sending a burst of stale rounds.
      auto now = std::chrono::steady_clock::now();
      if (next < now) next = now + period_;
    }
  }

  void sendRound() {
    // Every instrument moves, watched or not, so that resting orders fill without a
    // subscription too; the fills go out before the quotes that caused them.
    std::map<const Instrument*, peers::QuoteText> quotes;
    for (const Instrument& instrument : kInstruments)
      quotes[&instrument] = market_.step(instrument);
    app_.onQuotes(quotes);
    for (const Subscription& subscription : app_.subscriptions()) {
      FIX::Message snapshot = peers::marketDataSnapshot(
          subscription.mdReqId, subscription.instrument->symbol, quotes[subscription.instrument]);
      try {
        // A session that logged out a moment ago is no longer logged on: QuickFIX only stores
        // the message, and the subscription is gone by the next round.
        FIX::Session::sendToTarget(snapshot, subscription.session);
      } catch (const FIX::SessionNotFound&) {
      }
    }
  }

  ProviderApp& app_;
  Market& market_;
  const std::chrono::steady_clock::duration period_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

// QuickFIX's session events, on standard error, for when a logon does not go through.
class EventLog : public FIX::Log {
 public:
  explicit EventLog(const std::string& prefix) : prefix_(prefix) {}
  void clear() override {}
  void backup() override {}
  void onIncoming(const std::string&) override {}
  void onOutgoing(const std::string&) override {}
  void onEvent(const std::string& text) override { std::cerr << prefix_ << text << "\n"; }

 private:
  std::string prefix_;
};

class EventLogFactory : public FIX::LogFactory {
 public:
  FIX::Log* create() override { return new EventLog("provider-sim: "); }
  FIX::Log* create(const FIX::SessionID& id) override {
    return new EventLog("provider-sim: " + clientName(id) + ": ");
  }
  void destroy(FIX::Log* log) override { delete log; }
};

void waitForSignal(int signalFd) {
  struct pollfd fd = {signalFd, POLLIN, 0};
  while (poll(&fd, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  int signalFd = peers::terminationSignalFd();

  Options options;
  std::string error;
  if (!parseOptions(argc, argv, options, error)) {
    std::cerr << "provider-sim: " << error << "\n" << kUsage;
    return 2;
  }

  try {
    FIX::SessionSettings settings = peers::makeSessionSettings(options.config);
    Market market(options.seeded ? options.seed : std::random_device()());
    ProviderApp app(market, makeRunId());
    std::unique_ptr<FIX::MessageStoreFactory> stores = peers::makeStoreFactory(options.config);
    EventLogFactory logs;
    peers::LoopbackAcceptor acceptor(app, *stores, settings, logs, options.port);
    acceptor.start();
    peers::printLine("provider-sim listening on 127.0.0.1:" + std::to_string(acceptor.boundPort()));
    {
      QuoteStreamer streamer(app, market, options.rate);
      waitForSignal(signalFd);
    }
    acceptor.stopWithin(kStopLimit);
  } catch (const std::exception& e) {
    std::cerr << "provider-sim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
