// The console tool's run: build the gateway, connect the market data session "ORLEQ2", check
// that it logged on, subscribe XAUUSD, watch the quote and reject queues for a while, print a
// summary (asking the back end's tick service when no quote came), then stay connected. The
// gateway's other queues are drained silently all along.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "fixgw/gateway.hpp"
#include "tick_check.hpp"

namespace monitor {

using namespace std::chrono_literals;

struct MonitorOptions {
  // Fixed: the run neither ends the wait early when the logon completes nor waits longer.
  std::chrono::milliseconds logonWait = 10s;
  std::chrono::milliseconds watchPeriod = 60s;
  std::chrono::milliseconds tickerPeriod = 5s;
  TickCheckOptions tickCheck;
  fix::EnvLookup env = fix::processEnvironment;
  fix::Timings timings;
  // The product never requests it: after the summary the run idles for the life of the
  // process. When requested, every wait ends, the watch task stops, the gateway is shut down
  // and the run returns kStopped.
  std::stop_token stop;
  // Called once the gateway exists, with the gateway that the run keeps until it returns.
  std::function<void(fix::FIXGateway&)> onGateway;
};

inline constexpr int kFatalExit = 1;
inline constexpr int kStopped = 0;

// The whole run. Returns kFatalExit after a fatal line (its exit status), kStopped when
// `stop` was requested; otherwise it does not return.
int runMonitor(const MonitorOptions& options);

}  // namespace monitor
