// Our side of the order-entry benchmark: the gateway as a trading program embeds it, made by
// OpenFIXGateway with an EventHandler (callbacks only, no queues) and the product's timings,
// the session ORLEQ2 connected straight to provider-sim (no proxy), its store directory on the
// normal disk, every message logged to standard error (which the driver sends to a file). It
// sends market orders one at a time, each once the previous one's fill has arrived.
//
//   bench_order_gateway --port P --orders N --skip K --store DIR
//
// Per order, from just before SendOrder, which writes the message on the calling thread before
// it returns: to its return (order to wire); and to the onExecutionReport call of its fill, the
// report with ExecType FILLED or 39=2 (round trip). Prints one line when done:
// "RESULT orders=<N> filled=<n>" followed by wire_ and rt_ percentiles over the orders after the
// first K; before it a line "NOFILL <why>" when an order got no fill, and instead of it
// "FAILED <why>" when the session did not log on or an order was refused.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bench_clock.hpp"
#include "fixgw/gateway.hpp"
#include "latency_stats.hpp"

namespace {

const std::string kSession = "ORLEQ2";

struct Options {
  int port = 0;
  int64_t orders = 0;
  int64_t skip = 0;
  std::string store;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--port") o.port = std::atoi(next().c_str());
    if (a == "--orders") o.orders = std::atoll(next().c_str());
    if (a == "--skip") o.skip = std::atoll(next().c_str());
    if (a == "--store") o.store = next();
  }
  return o;
}

// Hands the fills from the session's reader to the thread that sends the orders.
class FillWaiter final : public fix::EventHandler {
 public:
  void onLogon(const std::string&) override {
    std::lock_guard lock(mu_);
    loggedOn_ = true;
    changed_.notify_all();
  }
  void onLogout(const std::string&, const std::string& reason) override {
    std::lock_guard lock(mu_);
    logout_ = reason;
    changed_.notify_all();
  }
  void onExecutionReport(const fix::ExecutionReport& report) override {
    const int64_t now = bench::monotonicNanos();
    if (report.ExecType != "FILLED" && report.OrdStatus != "2") return;
    std::lock_guard lock(mu_);
    lastFill_ = report.ClOrdID;
    lastFillNanos_ = now;
    changed_.notify_all();
  }
  void onSessionReject(const fix::SessionReject&) override {
    std::lock_guard lock(mu_);
    ++sessionRejects_;
  }

  // Empty once logged on, else why not.
  std::string waitLogon(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, limit, [&] { return loggedOn_ || logout_; }))
      return "no logon within " + std::to_string(limit.count()) + " s";
    return loggedOn_ ? "" : "logged out: " + *logout_;
  }

  // The arrival time of the fill of `clOrdID`, or 0 when none comes within `limit`.
  int64_t waitFill(const std::string& clOrdID, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, limit, [&] { return lastFill_ == clOrdID; })) return 0;
    return lastFillNanos_;
  }

  int sessionRejects() {
    std::lock_guard lock(mu_);
    return sessionRejects_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool loggedOn_ = false;
  std::optional<std::string> logout_;
  std::string lastFill_;
  int64_t lastFillNanos_ = 0;
  int sessionRejects_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  if (o.port <= 0 || o.orders <= 0 || o.store.empty()) {
    std::fprintf(stderr, "usage: bench_order_gateway --port P --orders N --skip K --store DIR\n");
    return 2;
  }
  std::map<std::string, std::string> env = {{"ORLEQ_HOST", "127.0.0.1"},
                                            {"ORLEQ_PORT", std::to_string(o.port)},
                                            {"ORLEQ_USE_PROXY", "false"},
                                            {"FIX_STORE_DIR", o.store}};
  auto waiter = std::make_shared<FillWaiter>();
  fix::GatewayOptions options;
  options.env = [env](const std::string& key) -> std::optional<std::string> {
    auto it = env.find(key);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  options.handler = waiter;
  options.queues = false;  // the handler sees every record
  auto opened = fix::OpenFIXGateway(std::move(options));
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.err.message().c_str());
    return 1;
  }
  std::unique_ptr<fix::FIXGateway> gw = std::move(opened.value).get();

  if (fix::Error e = gw->Connect(kSession)) {
    std::fprintf(stderr, "connect: %s\n", e.message().c_str());
    return 1;
  }
  if (std::string why = waiter->waitLogon(std::chrono::seconds(30)); !why.empty()) {
    std::printf("FAILED %s\n", why.c_str());
    std::fflush(stdout);
    return 1;
  }

  bench::LatencySamples wire(static_cast<size_t>(o.orders));
  bench::LatencySamples roundTrip(static_cast<size_t>(o.orders));
  int64_t filled = 0;
  for (int64_t i = 0; i < o.orders; ++i) {
    const int64_t start = bench::monotonicNanos();
    fix::NewOrder order;  // the gateway makes the ClOrdID
    order.Symbol = "XAUUSD";
    order.side = i % 2 == 0 ? fix::Side::Buy : fix::Side::Sell;
    order.OrderQty = 1;
    order.Type = fix::OrdType::Market;
    fix::Result<std::string> sent = gw->SendOrder(kSession, order);
    const int64_t written = bench::monotonicNanos();
    if (!sent.ok()) {
      std::printf("FAILED order %lld refused: %s\n", static_cast<long long>(i + 1),
                  sent.err.message().c_str());
      break;
    }
    const int64_t fill = waiter->waitFill(*sent.value, std::chrono::seconds(10));
    if (fill == 0) {
      std::printf("NOFILL no fill of order %lld (%s) within 10 s (%d session rejects)\n",
                  static_cast<long long>(i + 1), sent.value.get().c_str(),
                  waiter->sessionRejects());
      break;
    }
    wire.add(written - start);
    roundTrip.add(fill - start);
    ++filled;
  }

  (void)gw->Disconnect(kSession);
  gw.reset();  // joins the session's threads: no callback runs after this
  bench::printOrderResult(o.orders, filled, wire, roundTrip, o.skip);
  return filled == o.orders ? 0 : 1;
}
