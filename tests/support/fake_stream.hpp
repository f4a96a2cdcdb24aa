// A connection in memory for the engine's tests: reads return what the test feeds, writes are
// recorded and can be made to fail, or to wait as on a peer that has stopped reading.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/stream.hpp"

namespace fix::test {

using namespace std::chrono_literals;

// A stream in memory: each read returns the next chunk fed to it; writes are recorded and can
// be made to fail. A read without a deadline (kNoDeadline) waits until bytes come, the stream is
// closed or it is woken (wake()), as a test's clock wakes it when it moves.
class FakeStream : public Stream {
 public:
  IoResult read(char* buffer, size_t capacity, Deadline deadline) override {
    std::unique_lock lock(mu_);
    ++readsStarted_;
    waiting_ = true;
    cv_.notify_all();
    waitUntil(lock, deadline, [&] { return closed_ || !chunks_.empty() || woken_; });
    waiting_ = false;
    woken_ = false;
    if (!chunks_.empty()) {
      std::string& front = chunks_.front();
      size_t n = std::min(capacity, front.size());
      std::memcpy(buffer, front.data(), n);
      front.erase(0, n);
      if (front.empty()) chunks_.pop_front();
      return {n, {}};
    }
    if (closed_) return {0, Error::make(ErrorCode::kClosed, "use of closed network connection")};
    return {0, Error::make(ErrorCode::kTimeout, "i/o timeout")};
  }
  IoResult write(std::string_view data, Deadline deadline) override {
    std::function<void(std::string_view)> hook;
    {
      std::unique_lock lock(mu_);
      ++writesStarted_;
      deadlines_.push_back(deadline);
      cv_.notify_all();
      // A peer that stopped reading: the write waits for room until its deadline.
      if (!waitUntil(lock, deadline, [&] { return !holdWrites_ || closed_; }))
        return {0, Error::make(ErrorCode::kTimeout, "write tcp: i/o timeout")};
      if (closed_) return {0, Error::make(ErrorCode::kClosed, "write tcp: broken pipe")};
      if (failWrites_) return {0, Error::make(ErrorCode::kIO, "write tcp: broken pipe")};
      writes_.emplace_back(data);
      hook = onWrite_;
    }
    cv_.notify_all();
    if (hook) hook(data);
    return {data.size(), {}};
  }
  void close() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      hook = std::exchange(onClose_, {});
    }
    cv_.notify_all();
    if (hook) hook();
  }

  // Runs `hook` once, in the first close(), after the stream is closed and its waiters are woken
  // and before close() returns: the closing thread is held there while a test looks at what the
  // other threads make of the close.
  void onClose(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    onClose_ = std::move(hook);
  }

  // The read under way, or else the next one, returns a time-out at once (but for bytes there
  // are to read).
  void wake() {
    {
      std::lock_guard lock(mu_);
      woken_ = true;
    }
    cv_.notify_all();
  }

  // Runs `hook` after each write is recorded, on the writing thread: a peer that answers what
  // it is sent (the hook may feed the stream, but must not hold it alive).
  void onWrite(std::function<void(std::string_view)> hook) {
    std::lock_guard lock(mu_);
    onWrite_ = std::move(hook);
  }

  void feed(std::string chunk) {
    {
      std::lock_guard lock(mu_);
      chunks_.push_back(std::move(chunk));
    }
    cv_.notify_all();
  }
  void failWrites(bool fail = true) {
    std::lock_guard lock(mu_);
    failWrites_ = fail;
  }
  // While held, writes wait as on a peer that does not read.
  void holdWrites(bool hold) {
    {
      std::lock_guard lock(mu_);
      holdWrites_ = hold;
    }
    cv_.notify_all();
  }
  // Waits until at least `n` writes were begun (held ones included).
  bool waitWritesStarted(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return writesStarted_ >= n; });
  }
  std::vector<std::string> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // The deadline of every write begun, in order.
  std::vector<Deadline> deadlines() const {
    std::lock_guard lock(mu_);
    return deadlines_;
  }
  // Waits until at least `n` reads have begun (a reader that is waiting for bytes counts).
  bool waitReadsStarted(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return readsStarted_ >= n; });
  }
  // Waits until every chunk fed has been taken and a read waits for more. The session reads
  // only between messages, on the thread that processes them: everything fed before has been
  // processed, including what left no trace of its own.
  bool waitIdle(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return chunks_.empty() && waiting_; });
  }
  // The reads begun so far.
  size_t readsStarted() const {
    std::lock_guard lock(mu_);
    return readsStarted_;
  }
  // Waits until at least `times` messages of type `msgType` were written.
  bool waitSent(std::string_view msgType, size_t times = 1, std::chrono::milliseconds limit = 5s) {
    const std::string tag = std::string(
                                "\x01"
                                "35=") +
                            std::string(msgType) + "\x01";
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      return static_cast<size_t>(std::count_if(writes_.begin(), writes_.end(), [&](const auto& w) {
               return w.find(tag) != std::string::npos;
             })) >= times;
    });
  }
  // Waits until at least `n` writes were made.
  bool waitWrites(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return writes_.size() >= n; });
  }

 private:
  template <typename Done>
  bool waitUntil(std::unique_lock<std::mutex>& lock, Deadline deadline, Done done) {
    if (deadline == kNoDeadline) {
      cv_.wait(lock, done);
      return true;
    }
    return cv_.wait_until(lock, deadline, done);
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  bool closed_ = false;
  bool failWrites_ = false;
  bool holdWrites_ = false;
  bool woken_ = false;
  bool waiting_ = false;  // a read waits for bytes
  std::function<void()> onClose_;
  std::function<void(std::string_view)> onWrite_;
  size_t writesStarted_ = 0;
  size_t readsStarted_ = 0;
  std::vector<Deadline> deadlines_;
  std::vector<std::string> writes_;
};

}  // namespace fix::test
