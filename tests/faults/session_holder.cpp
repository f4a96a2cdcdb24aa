// The child side of the restart test. Started with GW_FAULTS_HOLDER=burst, this test program
// runs no test: before main it becomes a gateway process that logs ORLEQ2 on to
// ORLEQ_HOST:ORLEQ_PORT with its store in FIX_STORE_DIR, prints "logged in", and then sends
// from two tasks at once (MarketDataRequests from the main thread, heartbeats every 2 ms) while
// its reader answers the peer's TestRequests, until it is killed. Living in the test program
// itself keeps the helper in step with the engine the tests were built against.
#include <cstdio>
#include <cstdlib>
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

[[maybe_unused]] const bool kHolder = [] {
  const char* role = std::getenv(kHolderRoleVariable);
  if (role != nullptr && std::string_view(role) == "burst") holdSession();
  return false;
}();

}  // namespace
}  // namespace fix::test
