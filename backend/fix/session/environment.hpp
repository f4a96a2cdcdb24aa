// What a session needs from the world around it, each behind an interface that a test can
// replace with an in-memory version: the network (Dialer), the store's files (FileSystem), the
// wall clock (Clock), the clock of its timers (MonotonicClock), the threads its tasks run on
// (TaskGroup::Starter), where its records go (EventSink, and a DurableSink when one is given),
// and who may use its outbound numbers (an OutboundGuard, when one is given).
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "fixgw/event_sink.hpp"
#include "fixgw/outbound_guard.hpp"
#include "fixgw/records.hpp"
#include "store/file_system.hpp"
#include "transport/dialer.hpp"
#include "transport/stream.hpp"

namespace fix {

// The wall clock: SendingTime, record timestamps, LastHeartbeat, MDReqIDs. Intervals and
// deadlines use the MonotonicClock and the Timings.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime now() = 0;
};
std::shared_ptr<Clock> systemClock();

// The clock every timer of a session reads and waits on: heartbeats, the watch for silence,
// the Logon and Logout answers, reconnect delays, the schedule's checks. The product's is the
// steady clock; a test's moves only when the test says, so that it steps a session's timers
// without waiting for them.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual Deadline now() = 0;
  // Waits until `deadline` has come or `stop` is requested; true when the deadline came.
  virtual bool waitUntil(Deadline deadline, std::stop_token stop) = 0;
  // The deadline to give a read or a write that must give up at `deadline` of this clock. A
  // stream may return a time-out earlier than that (a test's clock wakes its streams when it
  // moves): the caller looks at now() again.
  virtual Deadline ioDeadline(Deadline deadline) = 0;
};
std::shared_ptr<MonotonicClock> steadyClock();
// The product's source of jitter: uniform in [0, 1), seeded from the system's random device.
std::function<double()> defaultRandom();

// Starts a thread for a task; the product's starts a std::jthread, which throws
// std::system_error when the system has no thread to give.
using ThreadStarter = std::function<std::jthread(std::function<void(std::stop_token)>)>;

struct SessionEnvironment {
  std::shared_ptr<Dialer> dialer = networkDialer();
  std::shared_ptr<FileSystem> files = localFileSystem();
  std::shared_ptr<Clock> clock = systemClock();
  std::shared_ptr<MonotonicClock> timers = steadyClock();
  ThreadStarter startThread;  // empty: std::jthread
  // A number in [0, 1) for the jitter of reconnect delays. Empty: a generator seeded from the
  // system's random device.
  std::function<double()> random;
  // Takes each read's records durably before the inbound numbers are saved; none by default.
  std::shared_ptr<DurableSink> durable;
  // Fences each session's outbound numbers; none by default.
  OutboundGuards outboundGuards;
};

}  // namespace fix
