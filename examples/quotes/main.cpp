// Prints the quotes of one symbol from one session of a settings file:
//   quotes [SETTINGS_FILE] [SESSION_ID] [SYMBOL] [SECONDS]
// Exits 0 when quotes arrived, 1 on a failure (said on standard error), 2 when none arrived.
#include <fixgw/gateway.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace {

class QuotePrinter : public fix::EventHandler {
 public:
  // Empty once the session has logged on; the reason when it ended before that.
  std::future<std::string> firstOutcome() { return outcome_.get_future(); }
  std::atomic<long> quotes{0};

  void onLogon(const std::string& id) override {
    fmt::print("logon {}\n", id);
    std::call_once(decided_, [this] { outcome_.set_value(""); });
  }
  void onLogout(const std::string& id, const std::string& reason) override {
    fmt::print("logout {}: {}\n", id, reason);
    std::call_once(decided_, [&] { outcome_.set_value("logged out: " + reason); });
  }
  void onMarketData(const fix::MarketData& q) override {
    fmt::print("quote {} bid {} x {} ask {} x {}\n", q.Symbol, q.Bid, q.BidSize, q.Ask, q.AskSize);
    ++quotes;
  }
  void onMarketDataReject(const fix::MarketDataReject& r) override {
    fmt::print("rejected {}: {} {}\n", r.MDReqID, r.Reason, r.Text);
  }

 private:
  std::once_flag decided_;
  std::promise<std::string> outcome_;
};

int fail(const std::string& message) {
  fmt::print(stderr, "quotes: {}\n", message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string settings = argc > 1 ? argv[1] : "quotes.toml";
  const std::string id = argc > 2 ? argv[2] : "QUOTES";
  const std::string symbol = argc > 3 ? argv[3] : "XAUUSD";
  const int seconds = argc > 4 ? std::atoi(argv[4]) : 10;
  if (seconds <= 0) return fail("the number of seconds must be a positive whole number");

  auto printer = std::make_shared<QuotePrinter>();
  auto loggedOn = printer->firstOutcome();
  fix::GatewayOptions options;
  options.settingsFile = settings;
  options.handler = printer;
  options.queues = false;  // the handler sees every record
  auto opened = fix::OpenFIXGateway(std::move(options));
  if (!opened.ok()) return fail(opened.err.message());
  auto gw = std::move(opened.value).get();

  if (auto err = gw->Connect(id)) return fail(err.message());
  if (loggedOn.wait_for(std::chrono::seconds(15)) != std::future_status::ready) {
    return fail(fmt::format("session {} did not log on within 15 s", id));
  }
  if (auto why = loggedOn.get(); !why.empty()) return fail(fmt::format("session {} {}", id, why));
  auto subscribed = gw->SubscribeMarketData(id, symbol);
  if (!subscribed.ok()) return fail(subscribed.err.message());

  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  (void)gw->Disconnect(id);
  gw.reset();  // joins the session's threads: no callback runs after this
  if (printer->quotes == 0) {
    fmt::print(stderr, "quotes: no quote for {} in {} s\n", symbol, seconds);
    return 2;
  }
  return 0;
}
