#include "monitor.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "log.hpp"
#include "wire/peer_text.hpp"

namespace monitor {

namespace {

using Clock = std::chrono::steady_clock;

const std::string kSessionID = "ORLEQ2";
const std::string kSymbol = "XAUUSD";

// Sleeps until `deadline`; false when `stop` was requested first. A token that can never be
// stopped sleeps the full time.
bool sleepUntil(Clock::time_point deadline, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

// Blocks until `stop` is requested: for the product's token, for the life of the process.
void idle(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });
}

// HH:MM:SS in local time. The zero time (a session that never logged on) has no zone of its
// own and reads 00:00:00, not the local reading of the clock's epoch.
std::string clockTime(fix::WallTime t) {
  if (t == fix::WallTime{}) return "00:00:00";
  std::time_t secs = fix::WallClock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Written by the watch task alone; the main flow reads them once, for the summary.
struct Counters {
  std::atomic<int64_t> ticks{0};
  std::atomic<int64_t> rejects{0};
};

// Consumes both market data queues and a periodic tick until stopped, which the product
// never does: it goes on printing after the summary.
class WatchTask {
 public:
  WatchTask(fix::FIXGateway& gateway, std::string mdReqID, Counters& counters,
            Clock::time_point tickerStart, std::chrono::milliseconds tickerPeriod)
      : quotes_(gateway.GetMarketData()),
        rejects_(gateway.GetMarketDataRejects()),
        mdReqID_(std::move(mdReqID)),
        counters_(counters),
        nextTick_(tickerStart + tickerPeriod),
        tickerPeriod_(tickerPeriod) {}

  void run(std::stop_token stop) {
    auto arrived = std::make_shared<fix::Signal>();
    quotes_.attach(arrived);
    rejects_.attach(arrived);
    while (!stop.stop_requested()) {
      // Read the generation before looking, so a record put after the look still wakes us.
      const uint64_t seen = arrived->generation();
      // At most one of each per round: whatever is ready gets its turn, none has priority.
      bool handled = false;
      if (auto quote = quotes_.tryTake()) {
        onQuote(*quote);
        handled = true;
      }
      if (auto reject = rejects_.tryTake()) {
        onReject(*reject);
        handled = true;
      }
      if (Clock::now() >= nextTick_) {
        onTick();
        handled = true;
      }
      if (!handled) arrived->waitChange(seen, nextTick_, stop);
    }
  }

 private:
  void onQuote(const fix::MarketData& quote) {
    if (quote.Symbol != kSymbol) return;
    const int64_t n = counters_.ticks.fetch_add(1) + 1;
    fix::logf("✅ [{:3d}] XAUUSD Market Data:", n);
    fix::logf("       Bid: {:.2f} | Ask: {:.2f} | Spread: {:.2f}", quote.Bid, quote.Ask,
              quote.Ask - quote.Bid);
    fix::logf("       Session: {} | Time: {}", quote.SessionID, clockTime(quote.Timestamp));
    fix::logLine("");
  }

  void onReject(const fix::MarketDataReject& reject) {
    if (reject.MDReqID != mdReqID_) return;
    const int64_t n = counters_.rejects.fetch_add(1) + 1;
    fix::logf("⚠️  [REJECT #{}] MDReqID: {}", n, reject.MDReqID);
    // Both come from the peer: a line break in them must not start a console line of its own.
    fix::logf("       Reason: {}", fix::PeerText{reject.Reason});
    fix::logf("       Text: {}", fix::PeerText{reject.Text});
    fix::logLine("");
  }

  void onTick() {
    // Like a ticker that drops the ticks nobody took: a late round fires once, not in a burst.
    const auto now = Clock::now();
    while (nextTick_ <= now) nextTick_ += tickerPeriod_;
    if (counters_.ticks.load() == 0)
      fix::logf("⏳ Waiting for XAUUSD data... (Ticks: {}, Rejects: {})", counters_.ticks.load(),
                counters_.rejects.load());
  }

  fix::BoundedQueue<fix::MarketData>& quotes_;
  fix::BoundedQueue<fix::MarketDataReject>& rejects_;
  const std::string mdReqID_;
  Counters& counters_;
  Clock::time_point nextTick_;
  const std::chrono::milliseconds tickerPeriod_;
};

// Takes and drops the records of the gateway queues this tool has no use for: execution
// reports, positions, trades and order statuses. The tool owns them all the same, and a queue
// nobody takes from fills up; a session reader that puts on a full execution report queue
// waits for room for good, so heartbeats and TestRequests would go unanswered. Nothing is
// printed for what is dropped.
class DiscardTask {
 public:
  explicit DiscardTask(fix::FIXGateway& gateway)
      : executionReports_(gateway.GetExecutionReports()),
        positions_(gateway.GetPositions()),
        trades_(gateway.GetTrades()),
        orderStatuses_(gateway.GetOrderStatuses()) {}

  void run(std::stop_token stop) {
    auto arrived = std::make_shared<fix::Signal>();
    executionReports_.attach(arrived);
    positions_.attach(arrived);
    trades_.attach(arrived);
    orderStatuses_.attach(arrived);
    while (!stop.stop_requested()) {
      // Read the generation before looking, so a record put after the look still wakes us.
      const uint64_t seen = arrived->generation();
      // Every queue gets its turn in every round, whatever the others held.
      bool dropped = drop(executionReports_);
      dropped = drop(positions_) || dropped;
      dropped = drop(trades_) || dropped;
      dropped = drop(orderStatuses_) || dropped;
      if (!dropped) arrived->waitChange(seen, Clock::time_point::max(), stop);
    }
  }

 private:
  // Takes what the queue holds, at most a queue's worth, so that one busy queue cannot hold
  // the round up.
  template <typename T>
  static bool drop(fix::BoundedQueue<T>& queue) {
    size_t n = 0;
    while (n < queue.capacity() && queue.tryTake()) ++n;
    return n > 0;
  }

  fix::BoundedQueue<fix::ExecutionReport>& executionReports_;
  fix::BoundedQueue<fix::Position>& positions_;
  fix::BoundedQueue<fix::TradeCapture>& trades_;
  fix::BoundedQueue<fix::OrderStatus>& orderStatuses_;
};

void printBanner(std::string_view title) {
  fix::logLine("╔═══════════════════════════════════════════════════════════╗");
  fix::logLine(title);
  fix::logLine("╚═══════════════════════════════════════════════════════════╝");
}

int fatal(std::string_view line) {
  fix::logLine(line);
  return kFatalExit;
}

void printSummary(const Counters& counters, const TickCheckOptions& tickCheck) {
  printBanner("║                   Monitoring Complete                     ║");
  const int64_t ticks = counters.ticks.load();
  if (ticks < 1) {
    fix::logf("⚠️  No XAUUSD ticks received (Rejects: {})", counters.rejects.load());
    fix::logLine("");
    fix::logLine("Possible reasons:");
    fix::logLine("  • Symbol not available on Orleq server");
    fix::logLine("  • Market closed (check trading hours)");
    fix::logLine("  • Subscription rejected by server");
    fix::logLine("  • Network/proxy issues");
    fix::logLine("");
    fix::logLine("Checking tick files...");
    checkTickFiles(tickCheck);
  } else {
    fix::logf("✅ SUCCESS: Received {} XAUUSD ticks from FIX 4.4 Orleq2", ticks);
    fix::logLine("");
    fix::logLine("📊 Next Steps:");
    fix::logLine("   • XAUUSD data is now flowing through the backend");
    fix::logLine("   • Check backend/data/ticks/XAUUSD/ for persisted ticks");
    // The back end's WebSocket endpoint, on the same machine as its tick service.
    fix::logLine("   • Connect to ws://127.0.0.1:7999/ws to stream live quotes");
  }
  fix::logLine("\n⏸️  Press Ctrl+C to exit (gateway will remain connected)");
}

}  // namespace

int runMonitor(const MonitorOptions& options) {
  printBanner("║      XAUUSD Subscription via FIX 4.4 Orleq2 Session       ║");

  fix::logLine("\n[1/5] Initializing FIX Gateway...");
  // Declared before the watch task so that, on the way out of a stopped run, the task is
  // joined while the queues it reads still exist.
  std::unique_ptr<fix::FIXGateway> gateway = fix::NewFIXGateway(options.env, options.timings);
  fix::logLine("✅ FIX Gateway initialized with Orleq2 session");
  // From the start, not from the watch on: records can arrive during the logon wait too. Joined
  // before the gateway goes, like the watch task.
  DiscardTask discard(*gateway);
  std::jthread discarder([&discard](std::stop_token stop) { discard.run(stop); });
  if (options.onGateway) options.onGateway(*gateway);

  fix::logLine("\n[2/5] Connecting to Orleq2 session...");
  if (fix::Error err = gateway->Connect(kSessionID))
    return fatal(fmt::format("❌ Failed to connect Orleq2: {}", err));
  fix::logLine("⏳ Waiting for FIX logon to complete (10 seconds)...");
  if (!sleepUntil(Clock::now() + options.logonWait, options.stop)) return kStopped;

  const auto snapshot = gateway->GetDetailedStatus();
  const auto found = snapshot.find(kSessionID);
  if (found == snapshot.end()) return fatal("❌ Orleq2 session not found in status");
  const fix::SessionInfo& info = found->second;
  fix::logLine("\n[3/5] Orleq2 Session Status:");
  fix::logf("   Status: {}", info.Status);
  fix::logf("   OutSeqNum: {}", info.OutSeqNum);
  fix::logf("   InSeqNum: {}", info.InSeqNum);
  fix::logf("   LastHeartbeat: {}", clockTime(info.LastHeartbeat));
  if (info.Status != fix::kLoggedIn)
    return fatal(fmt::format("❌ Orleq2 not logged in. Status: {}", info.Status));
  fix::logLine("✅ Orleq2 logged in successfully!");

  fix::logLine("\n[4/5] Subscribing to XAUUSD market data...");
  fix::Result<std::string> subscribed = gateway->SubscribeMarketData(kSessionID, kSymbol);
  if (subscribed.err) return fatal(fmt::format("❌ Failed to subscribe XAUUSD: {}", subscribed.err));
  const std::string mdReqID = std::move(subscribed.value);
  fix::logf("✅ Subscription request sent! MDReqID: {}", mdReqID);

  fix::logLine("\n[5/5] Monitoring XAUUSD market data (60 seconds)...");
  fix::logLine("     Waiting for MarketDataSnapshot (35=W) messages...");
  fix::logLine("");

  Counters counters;
  const auto watchEnds = Clock::now() + options.watchPeriod;
  const auto tickerStart = Clock::now();
  WatchTask task(*gateway, mdReqID, counters, tickerStart, options.tickerPeriod);
  std::jthread watcher([&task](std::stop_token stop) { task.run(stop); });
  if (!sleepUntil(watchEnds, options.stop)) return kStopped;

  printSummary(counters, options.tickCheck);

  // Nothing is disconnected or stopped: the session, the watch task and its ticker go on.
  idle(options.stop);
  return kStopped;
}

}  // namespace monitor
