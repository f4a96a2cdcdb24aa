// A clock that stands still until the test moves it: the wall clock, and through timers() the
// clock of a session's timers, moved together. Moving it wakes the timers that have come due and
// the streams registered with it, so a test steps a session's heartbeats, silence watch, delays
// and schedule by hand.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "session/environment.hpp"

namespace fix::test {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime t = WallTime{})
      : state_(std::make_shared<State>(t)), timers_(std::make_shared<Timers>(state_)) {}

  WallTime now() override {
    std::lock_guard lock(state_->mu);
    return state_->wall;
  }
  // The clock of the timers, for SessionEnvironment::timers.
  std::shared_ptr<MonotonicClock> timers() const { return timers_; }

  // Moves both clocks on by `by` and wakes what came due.
  void advance(std::chrono::nanoseconds by) {
    {
      std::lock_guard lock(state_->mu);
      state_->wall += std::chrono::duration_cast<WallClock::duration>(by);
      state_->steady += by;
      state_->ioWaits.clear();
    }
    state_->wake();
  }
  // Sets the wall clock; the timers' clock moves on as far (never back).
  void set(WallTime t) {
    {
      std::lock_guard lock(state_->mu);
      if (t > state_->wall)
        state_->steady += std::chrono::duration_cast<std::chrono::nanoseconds>(t - state_->wall);
      state_->wall = t;
      state_->ioWaits.clear();
    }
    state_->wake();
  }

  // From now on every timer comes at once: a wait returns as if the clock had moved to its
  // deadline. For a test's end, so that a session that is torn down (its Logout's answer
  // awaited) never waits for a clock nobody moves any more.
  void release() {
    {
      std::lock_guard lock(state_->mu);
      state_->released = true;
    }
    state_->wake();
  }

  // Called at every move, after the timers due are woken: a stream's read or write that waits
  // without a deadline of its own returns, and its session looks at the clock again.
  void onMove(std::function<void()> wakeStream) {
    std::lock_guard lock(state_->mu);
    state_->streams.push_back(std::move(wakeStream));
  }

  // Waits until some thread waits on a timer due `in` from now, or a read or write was given it
  // as its deadline since the clock last moved: the test then knows the session has set that
  // timer, and that moving the clock by as much fires it. False when none is set within the
  // limit (a timer of another length is a fault the test reports).
  bool awaitTimer(std::chrono::nanoseconds in,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, limit, [&] {
      const Deadline at = state_->steady + in;
      return state_->waits.contains(at) || state_->ioWaits.contains(at);
    });
  }
  // Waits for that timer and fires it.
  bool fire(std::chrono::nanoseconds in,
            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (!awaitTimer(in, limit)) return false;
    advance(in);
    return true;
  }

 private:
  struct State {
    explicit State(WallTime t) : wall(t) {}
    void wake() {
      std::vector<std::function<void()>> all;
      {
        std::lock_guard lock(mu);
        all = streams;
      }
      cv.notify_all();
      for (auto& w : all) w();
    }
    std::mutex mu;
    std::condition_variable_any cv;
    WallTime wall;
    // Far from the steady clock's zero, so that a time before now stays a valid one.
    Deadline steady = Deadline{} + std::chrono::hours(24 * 365);
    std::multimap<Deadline, int> waits;  // the deadlines waited for
    std::set<Deadline> ioWaits;          // given to streams since the last move
    std::vector<std::function<void()>> streams;
    bool released = false;
  };

  class Timers final : public MonotonicClock {
   public:
    explicit Timers(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Deadline now() override {
      std::lock_guard lock(s_->mu);
      return s_->steady;
    }
    bool waitUntil(Deadline deadline, std::stop_token stop) override {
      std::unique_lock lock(s_->mu);
      const auto it = s_->waits.emplace(deadline, 0);
      s_->cv.notify_all();  // for awaitTimer
      const bool came =
          s_->cv.wait(lock, stop, [&] { return s_->released || s_->steady >= deadline; });
      s_->waits.erase(it);
      return came;
    }
    Deadline ioDeadline(Deadline deadline) override {
      std::lock_guard lock(s_->mu);
      // Due already: the stream gives up at once. Otherwise it waits until the clock moves.
      if (deadline <= s_->steady || s_->released) return SteadyClock::now();
      s_->ioWaits.insert(deadline);
      s_->cv.notify_all();  // for awaitTimer
      return kNoDeadline;
    }

   private:
    std::shared_ptr<State> s_;
  };

  std::shared_ptr<State> state_;
  std::shared_ptr<Timers> timers_;
};

}  // namespace fix::test
