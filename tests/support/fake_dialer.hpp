// A Dialer for the engine's tests: hands out the streams it was given, in order, or fails with
// the error it was given, and keeps every target it was asked for. Needs no network. Given a
// manual clock, the FakeStreams it hands out are woken whenever the clock moves.
#pragma once

#include <deque>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "fake_stream.hpp"
#include "manual_clock.hpp"
#include "transport/dialer.hpp"

namespace fix::test {

class FakeDialer : public Dialer {
 public:
  // The next dials, in order: a stream to hand out or an error to fail with.
  void willConnect(StreamPtr stream) {
    std::lock_guard lock(mu_);
    outcomes_.emplace_back(std::move(stream));
  }
  void willFail(Error err, ConnectStage stage = ConnectStage::kDial) {
    std::lock_guard lock(mu_);
    outcomes_.emplace_back(Failure{std::move(err), stage});
  }

  void wakeStreamsOn(std::shared_ptr<ManualClock> clock) {
    std::lock_guard lock(mu_);
    clock_ = std::move(clock);
  }

  Dialed dial(const DialTarget& target, const Timings&) override {
    std::lock_guard lock(mu_);
    targets_.push_back(target);
    if (outcomes_.empty()) {
      return {Error::make(ErrorCode::kRefused, "fake dialer: no connection prepared")};
    }
    auto next = std::move(outcomes_.front());
    outcomes_.pop_front();
    if (auto* failure = std::get_if<Failure>(&next))
      return {std::move(failure->err), failure->stage};
    StreamPtr stream = std::get<StreamPtr>(std::move(next));
    if (auto fake = std::dynamic_pointer_cast<FakeStream>(stream); fake && clock_) {
      clock_->onMove([weak = std::weak_ptr<FakeStream>(fake)] {
        if (auto s = weak.lock()) s->wake();
      });
    }
    return {std::move(stream)};
  }

  std::vector<DialTarget> targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  struct Failure {
    Error err;
    ConnectStage stage;
  };
  mutable std::mutex mu_;
  std::deque<std::variant<StreamPtr, Failure>> outcomes_;
  std::vector<DialTarget> targets_;
  std::shared_ptr<ManualClock> clock_;
};

}  // namespace fix::test
