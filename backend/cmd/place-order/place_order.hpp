// place-order's run: log the session on, send one order (or one cancel), print the execution
// reports that answer it until the order ends, rests or the wait is over, then the order's
// final state and the positions in its symbol, and log out. Its lines go to `out`; the
// gateway's own log goes to standard error as always.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>

#include "arguments.hpp"
#include "fixgw/gateway.hpp"

namespace place_order {

struct RunOptions {
  Arguments arguments;
  // The waits are main's (the product's) or a test's.
  // The longest wait for the logon; it ends as soon as the session is logged on.
  std::chrono::milliseconds logonWait{};
  // The longest wait for the first position report. A provider that has no position to report
  // says so in a message the gateway does not hand on, so "no position" is this wait running
  // out.
  std::chrono::milliseconds positionWait{};
  // After a position report, how long more may still follow before the list is taken as whole.
  std::chrono::milliseconds positionSettle{};
  fix::EnvLookup env = fix::processEnvironment;
  fix::Timings timings;
  // Asked between waits; true ends the run early (the session is still logged out).
  std::function<bool()> interrupted = [] { return false; };
};

inline constexpr int kExitDone = 0;           // filled, resting, or canceled as asked
inline constexpr int kExitRejected = 1;       // refused by the provider or the gateway, or unfilled
inline constexpr int kExitNoSession = 2;      // usage errors (main) and no logon
inline constexpr int kExitNoAnswer = 3;       // no final answer within the wait
inline constexpr int kExitInterrupted = 130;  // stopped by a signal, as shells report SIGINT

int runPlaceOrder(const RunOptions& options, std::ostream& out);

}  // namespace place_order
