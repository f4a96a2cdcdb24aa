// A thread starter for a session's environment that counts the threads the session starts and
// those whose task has returned, and that refuses to start any while told to, as a system with
// no thread left to give does (std::system_error, as std::jthread throws).
#pragma once

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include "session/environment.hpp"

namespace fix::test {

class TaskCounter {
 public:
  // The starter for SessionEnvironment::startThread; it keeps the counts alive by itself, so it
  // may outlive this object.
  ThreadStarter starter() const {
    return [s = state_](std::function<void(std::stop_token)> body) -> std::jthread {
      std::unique_lock lock(s->mu);
      if (s->failing)
        throw std::system_error(EAGAIN, std::generic_category(), "no thread for this test");
      ++s->started;
      lock.unlock();
      return std::jthread([s, body = std::move(body)](std::stop_token st) {
        body(st);
        {
          std::lock_guard done(s->mu);
          ++s->finished;
        }
        s->cv.notify_all();
      });
    };
  }

  void failStarts(bool fail) {
    std::lock_guard lock(state_->mu);
    state_->failing = fail;
  }
  size_t started() const {
    std::lock_guard lock(state_->mu);
    return state_->started;
  }
  size_t running() const {
    std::lock_guard lock(state_->mu);
    return state_->started - state_->finished;
  }
  // Waits until exactly `n` of the tasks started are still running.
  bool waitRunning(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, limit,
                               [&] { return state_->started - state_->finished == n; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool failing = false;
    size_t started = 0;
    size_t finished = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace fix::test
