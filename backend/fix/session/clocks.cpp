// The product's clocks and jitter: the system's wall clock, the steady clock of the timers, and
// the random device's generator. The one place where a session reads real time.
#include <condition_variable>
#include <mutex>
#include <random>

#include "session/environment.hpp"

namespace fix {

namespace {

class SystemClock final : public Clock {
 public:
  WallTime now() override { return WallClock::now(); }
};

class SteadyTimers final : public MonotonicClock {
 public:
  Deadline now() override { return SteadyClock::now(); }
  bool waitUntil(Deadline deadline, std::stop_token stop) override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_until(lock, stop, deadline, [] { return false; });  // a timer
    return !stop.stop_requested();
  }
  Deadline ioDeadline(Deadline deadline) override { return deadline; }
};

}  // namespace

std::function<double()> defaultRandom() {
  auto generator = std::make_shared<std::mt19937_64>(std::random_device{}());
  auto mu = std::make_shared<std::mutex>();
  return [generator, mu] {
    std::lock_guard lock(*mu);
    return std::uniform_real_distribution<double>(0.0, 1.0)(*generator);
  };
}

std::shared_ptr<Clock> systemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

std::shared_ptr<MonotonicClock> steadyClock() {
  static const std::shared_ptr<MonotonicClock> clock = std::make_shared<SteadyTimers>();
  return clock;
}

}  // namespace fix
