// A Dialer for the engine's tests: hands out the streams it was given, in order, or fails with
// the error it was given, and keeps every target it was asked for. Needs no network.
#pragma once

#include <deque>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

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
    return {std::get<StreamPtr>(std::move(next))};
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
};

}  // namespace fix::test
