// A wall clock that stands still until the test moves it.
#pragma once

#include <mutex>

#include "session/environment.hpp"

namespace fix::test {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime t) : now_(t) {}
  WallTime now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void set(WallTime t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mu_);
    now_ += by;
  }

 private:
  std::mutex mu_;
  WallTime now_;
};

}  // namespace fix::test
