// provider-sim: a local stand-in for the ORLEQ provider's FIX 4.4 server, so that the console
// tool and the gateway can be run end to end on one machine. It is a QuickFIX acceptor: it
// takes the logons of ORLEQ1 and ORLEQ2 (its own CompID is ORLEQ; any Username and Password)
// and streams made-up top-of-book quotes.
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
// 262 echoed, 281=0, 58=Unknown symbol: <symbol>).
//
// Standard output: "provider-sim listening on 127.0.0.1:<port>" once ready, then one line per
// logon, logout, subscription, unsubscription and reject (none per quote); QuickFIX's session
// events go to standard error. SIGINT or SIGTERM send logged-on sessions a Logout (cut off
// after 1.5 s without an answer) and end the program with status 0.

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
  explicit ProviderApp(Market& market) : market_(market) {}

  std::vector<Subscription> subscriptions() {
    std::lock_guard<std::mutex> lock(mu_);
    return subscriptions_;
  }

  void onCreate(const FIX::SessionID&) override {}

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
    if (type.getValue() != FIX::MsgType_MarketDataRequest) throw FIX::UnsupportedMessageType();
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

 private:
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

  Market& market_;
  std::mutex mu_;
  std::map<FIX::SessionID, std::string> usernames_;
  std::vector<Subscription> subscriptions_;
};

// Sends every subscription a fresh snapshot `rate` times a second; each instrument moves once
// per round, so all subscribers of a symbol see the same quote.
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
    std::vector<Subscription> subscriptions = app_.subscriptions();
    std::map<const Instrument*, peers::QuoteText> quotes;
    for (const Subscription& subscription : subscriptions) {
      if (quotes.count(subscription.instrument) == 0) {
        quotes[subscription.instrument] = market_.step(*subscription.instrument);
      }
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
    ProviderApp app(market);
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
