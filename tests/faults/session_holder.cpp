// The child side of the restart tests. Started with GW_FAULTS_HOLDER set, this test program
// runs no test: before main it becomes a gateway process that logs ORLEQ2 on to
// ORLEQ_HOST:ORLEQ_PORT with its store in FIX_STORE_DIR and prints "logged in". Then, as
//
//   burst    it sends from two tasks at once (MarketDataRequests from the main thread,
//            heartbeats every 2 ms) while its reader answers the peer's TestRequests;
//   orders   it sends NewOrderSingles from the main thread, one after the other without a pause,
//            while its heartbeats go out every 50 ms and its reader answers ResendRequests;
//   receive  it takes the market data in a callback on the session's reader, printing
//            "record <MDReqID>" for each, and at the record whose MDReqID is GW_FAULTS_STOP_AT
//            prints "holding <MDReqID>" and keeps the reader there;
//
// until it is killed. Living in the test program itself keeps the helper in step with the
// engine the tests were built against.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fault_support.hpp"
#include "log.hpp"

namespace fix::test {
namespace {

[[noreturn]] void holdSession() {
  // The traffic lines are many and say nothing the peer does not see; the rest (a failure, a
  // disconnect) go to standard output, where the test shows them when the process ends early.
  Logger::instance().setSink([](std::string_view line) {
    for (std::string_view traffic : {"[FIX] Received", "[FIX] Sent", "[FIX] Sending"})
      if (line.find(traffic) != std::string_view::npos) return;
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  });
  Timings t = fastTimings();
  t.heartbeatInterval = 2ms;
  // The peer is a test process that may be slowed down a lot under the sanitizers; a write
  // that gives up early would end the burst before the kill it is meant to meet.
  t.writeTimeout = 10s;
  auto gw = NewFIXGateway(processEnvironment, t);
  if (gw->Connect("ORLEQ2")) std::_Exit(2);
  if (!eventually([&] { return gw->GetDetailedStatus().at("ORLEQ2").Status == kLoggedIn; }))
    std::_Exit(3);
  std::printf("logged in\n");
  std::fflush(stdout);
  for (;;) {
    if (Error e = gw->SubscribeMarketData("ORLEQ2", "XAUUSD").err) {
      std::printf("subscribe failed: %s\n", e.message().c_str());
      std::fflush(stdout);
      std::_Exit(4);
    }
  }
}

[[noreturn]] void sendOrders() {
  Logger::instance().setSink([](std::string_view line) {
    for (std::string_view traffic : {"[FIX] Received", "[FIX] Sent", "[FIX] Sending",
                                     "[FIX] Resent", "[FIX] Message", "[FIX] Order"})
      if (line.find(traffic) != std::string_view::npos) return;
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  });
  Timings t = fastTimings();
  t.heartbeatInterval = 50ms;
  t.writeTimeout = 10s;
  auto gw = NewFIXGateway(processEnvironment, t);
  if (gw->Connect("ORLEQ2")) std::_Exit(2);
  if (!eventually([&] { return gw->GetDetailedStatus().at("ORLEQ2").Status == kLoggedIn; }))
    std::_Exit(3);
  std::printf("logged in\n");
  std::fflush(stdout);
  NewOrder order;
  order.Symbol = "XAUUSD";
  order.OrderQty = 1;
  for (;;) {
    if (Error e = gw->SendOrder("ORLEQ2", order).err) {
      std::printf("order failed: %s\n", e.message().c_str());
      std::fflush(stdout);
      std::_Exit(4);
    }
  }
}

// Prints each record as the application's own act on it: a record whose line is out was
// handed on.
class PrintingHandler final : public EventHandler {
 public:
  explicit PrintingHandler(std::string stopAt) : stopAt_(std::move(stopAt)) {}
  void onMarketData(const MarketData& quote) override {
    std::printf("record %s\n", quote.MDReqID.c_str());
    std::fflush(stdout);
    if (quote.MDReqID != stopAt_) return;
    std::printf("holding %s\n", quote.MDReqID.c_str());
    std::fflush(stdout);
    for (;;) ::pause();
  }

 private:
  const std::string stopAt_;
};

[[noreturn]] void receive() {
  Logger::instance().setSink([](std::string_view line) {
    if (line.find("[FIX] Received from") != std::string_view::npos) return;
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  });
  const char* stopAt = std::getenv("GW_FAULTS_STOP_AT");
  GatewayOptions options;
  options.handler = std::make_shared<PrintingHandler>(stopAt != nullptr ? stopAt : "");
  options.queues = false;
  options.timings = fastTimings();
  auto opened = OpenFIXGateway(std::move(options));
  if (!opened.ok()) std::_Exit(2);
  std::unique_ptr<FIXGateway> gw = std::move(opened.value).get();
  if (gw->Connect("ORLEQ2")) std::_Exit(2);
  if (!eventually([&] { return gw->GetDetailedStatus().at("ORLEQ2").Status == kLoggedIn; }))
    std::_Exit(3);
  std::printf("logged in\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

[[maybe_unused]] const bool kHolder = [] {
  const char* role = std::getenv(kHolderRoleVariable);
  if (role != nullptr && std::string_view(role) == "burst") holdSession();
  if (role != nullptr && std::string_view(role) == "receive") receive();
  if (role != nullptr && std::string_view(role) == "orders") sendOrders();
  return false;
}();

}  // namespace
}  // namespace fix::test
