// A first-in first-out queue of records passed by value, with a fixed capacity. Producers
// either wait for room (put) or learn that the queue is full (tryPut); consumers take with or
// without a time limit. A consumer can also wait on several queues and a periodic tick at once
// through a Signal attached to each queue (see Select below). Safe for any number of producers
// and consumers.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "thread_annotations.hpp"

namespace fix {

// Wakes one consumer whenever any of the queues it is attached to receives a record.
class Signal {
 public:
  uint64_t generation() const {
    LockGuard lock(mu_);
    return generation_;
  }
  void notify() {
    {
      LockGuard lock(mu_);
      ++generation_;
    }
    cv_.notify_all();
  }
  // Waits until the generation differs from `seen`, the deadline passes or stop is requested.
  template <typename Clock, typename Duration>
  void waitChange(uint64_t seen, std::chrono::time_point<Clock, Duration> deadline,
                  std::stop_token stop = {}) {
    UniqueLock lock(mu_);
    cv_.wait_until(lock.native(), stop, deadline,
                   [&]() GW_REQUIRES(mu_) { return generation_ != seen; });
  }

 private:
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  uint64_t generation_ GW_GUARDED_BY(mu_) = 0;
};

// The word a queue's takers sleep on (a futex). A taker reads it with the queue's lock held,
// releases the lock and sleeps only while the word still holds what it read; a put that finds
// a taker waiting bumps it after releasing the lock and then wakes a sleeper. A taker that
// read the word before the put's record went in sees the bump or is woken, so a put made
// between the taker's look and its sleep is never missed. Unlike pthread_cond_wait, which
// retakes the lock marked as contended so that its release is always a futex call, a woken
// taker here takes the lock like any thread: one hand-over from a reader to its consumer costs
// a wake and a sleep.
//
// A taker may first watch the word for a short while without sleeping (an active wait): a
// record that comes within that time is handed over without a wake-up, and a put then makes
// no system call, since it wakes only takers that sleep. The bump and the count of sleepers
// are ordered (seq_cst), so a taker that starts to sleep just after a put looked for sleepers
// still finds the word bumped and does not sleep. A watching taker acts on a bump at once,
// which is why the bump waits for the release: made under the lock, it would send the taker to
// a lock still held, where glibc's mutex sleeps in the kernel until the put's release wakes
// it, the very wake-up the watch is there to spare.
class WakeWord {
 public:
  uint32_t read() const { return word_.load(std::memory_order_seq_cst); }
  void bump() { word_.fetch_add(1, std::memory_order_seq_cst); }
  // Sleeps while the word holds `seen`, until woken or `deadline` (steady clock; max: none)
  // passes. False once the deadline has passed; a wake-up or a changed word gives true.
  bool sleep(uint32_t seen, std::chrono::steady_clock::time_point deadline);
  // Watches the word, without sleeping, until it no longer holds `seen` (true) or `until`
  // passes (false).
  bool watch(uint32_t seen, std::chrono::steady_clock::time_point until) const;
  void wakeOne();
  void wakeAll();

 private:
  std::atomic<uint32_t> word_{0};
  std::atomic<int> sleepers_{0};
};

// A queue whose wake-ups a WakeupBatch holds back (see below).
class HeldWakeups {
 public:
  // Sends the wake-ups held for this queue since the last call.
  virtual void sendHeldWakeups() = 0;

 protected:
  ~HeldWakeups() = default;
};

// Lets its owner put records in bursts without waking a taker (or signalling a watcher) for
// each one: the wake-ups of the puts given this batch are held, one per queue, and sent by
// flush() (and by the destructor). The records themselves are in the queue at once; a taker
// that is awake takes them as usual. A session's reader holds the wake-ups of one read's
// messages this way and sends them after the read, before it can wait on anything; it flushes
// before any put that may wait for room, since a taker that is not woken makes no room.
class WakeupBatch {
 public:
  WakeupBatch() = default;
  ~WakeupBatch() { flush(); }
  WakeupBatch(const WakeupBatch&) = delete;
  WakeupBatch& operator=(const WakeupBatch&) = delete;

  void flush() {
    // A queue is held at most once per batch, and a reader puts on a handful of queues.
    for (size_t i = 0; i < count_; ++i) held_[i]->sendHeldWakeups();
    count_ = 0;
  }

  // Called by a queue, outside its lock, the first time it holds a wake-up in this batch.
  // False when the batch has no room left: the queue then sends its wake-ups at once.
  bool hold(HeldWakeups* queue) {
    if (count_ == held_.size()) return false;
    held_[count_++] = queue;
    return true;
  }

 private:
  std::array<HeldWakeups*, 8> held_{};
  size_t count_ = 0;
};

template <typename T>
class BoundedQueue final : public HeldWakeups {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  size_t capacity() const { return capacity_; }
  size_t size() const {
    LockGuard lock(mu_);
    return items_.size();
  }

  // Offers without waiting; false (and the record is not taken) when the queue is full. With a
  // batch, the wake-up of a taker waits for the batch's flush.
  bool tryPut(T item, WakeupBatch* batch = nullptr) { return tryPutFrom(item, batch); }
  // As tryPut, moving from `item` only when it is taken: a record that was not is still there
  // for the caller to report.
  bool tryPutFrom(T& item, WakeupBatch* batch = nullptr) {
    return tryPutSome(
               1, [&item](size_t) -> T& { return item; }, batch) == 1;
  }
  // Offers `count` records without waiting, in one hold of the lock: `at(i)` gives the i-th
  // (a T&), moved from only when taken. Takes as many as there is room for, in order, and
  // returns how many; the rest are left as they were. A producer with a burst meets the takers
  // and the other producers once instead of once per record. With a batch, as tryPut.
  template <typename At>
  size_t tryPutSome(size_t count, At&& at, WakeupBatch* batch = nullptr) {
    Wakeups wake;
    bool hold = false;
    size_t taken = 0;
    {
      LockGuard lock(mu_);
      for (; taken < count && items_.size() < capacity_; ++taken)
        items_.push_back(std::move(at(taken)));
      if (taken == 0) return 0;
      notePutLocked();
      if (batch != nullptr && heldBy_ == batch) return taken;  // already held in this batch
      if (batch != nullptr) {
        heldBy_ = batch;
        hold = true;
      } else {
        wake = wakeupsLocked();
      }
    }
    if (hold && batch->hold(this)) return taken;
    if (hold) sendHeldWakeups();
    wake.send(notEmpty_);
    return taken;
  }

  // Waits for room. Returns false only when `stop` is requested before room appears. A caller
  // holding wake-ups in a batch flushes it first: held wake-ups could be what a taker needs to
  // make room.
  bool put(T item, std::stop_token stop = {}) { return putFrom(item, std::move(stop)); }
  // As put, moving from `item` only when it is taken.
  bool putFrom(T& item, std::stop_token stop = {}) {
    const std::stop_callback onStop(stop, [this] { wakeAllPutters(); });
    Wakeups wake;
    {
      UniqueLock lock(mu_);
      ++puttersWaiting_;
      while (items_.size() >= capacity_ && !stop.stop_requested()) notFull_.wait(lock.native());
      --puttersWaiting_;
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
      notePutLocked();
      wake = wakeupsLocked();
    }
    wake.send(notEmpty_);
    return true;
  }

  std::optional<T> tryTake() {
    std::optional<T> item;
    bool wake;
    {
      LockGuard lock(mu_);
      if (items_.empty()) return item;
      item.emplace(std::move(items_.front()));
      items_.pop_front();
      wake = puttersWaiting_ > 0;
    }
    if (wake) notFull_.notify_one();
    return item;
  }

  // Waits for a record; empty only when `stop` is requested first.
  std::optional<T> take(std::stop_token stop = {}) {
    return takeUntil(std::chrono::steady_clock::time_point::max(), stop);
  }

  template <typename Rep, typename Period>
  std::optional<T> takeFor(std::chrono::duration<Rep, Period> limit, std::stop_token stop = {}) {
    return takeUntil(std::chrono::steady_clock::now() + limit, stop);
  }

  std::optional<T> takeUntil(std::chrono::steady_clock::time_point deadline,
                             std::stop_token stop = {}) {
    const std::stop_callback onStop(stop, [this] { wakeAllTakers(); });
    std::optional<T> item;
    bool wake;
    {
      UniqueLock lock(mu_);
      waitForRecordLocked(lock, deadline, stop);
      if (items_.empty()) return item;
      item.emplace(std::move(items_.front()));
      items_.pop_front();
      wake = puttersWaiting_ > 0;
    }
    if (wake) notFull_.notify_one();
    return item;
  }

  // Moves up to `max` records, oldest first, to the end of `out`, waiting until `deadline` for
  // the first; returns how many. A busy consumer takes a burst with one hold of the lock
  // instead of one per record, which the producer would otherwise meet at every put.
  size_t takeSomeUntil(std::vector<T>& out, size_t max,
                       std::chrono::steady_clock::time_point deadline, std::stop_token stop = {}) {
    if (max == 0) return 0;
    const std::stop_callback onStop(stop, [this] { wakeAllTakers(); });
    size_t taken = 0;
    bool wake;
    {
      UniqueLock lock(mu_);
      waitForRecordLocked(lock, deadline, stop);
      for (; taken < max && !items_.empty(); ++taken) {
        out.push_back(std::move(items_.front()));
        items_.pop_front();
      }
      wake = taken > 0 && puttersWaiting_ > 0;
    }
    // Several putters may be waiting and several places have come free.
    if (wake) notFull_.notify_all();
    return taken;
  }

  template <typename Rep, typename Period>
  size_t takeSomeFor(std::vector<T>& out, size_t max, std::chrono::duration<Rep, Period> limit,
                     std::stop_token stop = {}) {
    return takeSomeUntil(out, max, std::chrono::steady_clock::now() + limit, stop);
  }

  // How long a taker watches for a record before it sleeps (0, the default: it sleeps at
  // once). Watching costs the taker's CPU for that long whenever the queue runs empty; in
  // return a record that comes meanwhile reaches it without a wake-up.
  void setActiveWait(std::chrono::nanoseconds wait) {
    activeWait_.store(wait, std::memory_order_relaxed);
  }

  // Lets a taker that finds the queue empty watch for the next record when the puts have been
  // coming at most `longestGap` apart (0, the default: never): until twice their usual gap after
  // the last put, a record that comes meanwhile reaching it without a wake-up. The gap is the
  // puts' own, averaged over the last few, so a stream that slows below that rate, or pauses,
  // sends its taker to sleep at once again. The price: a taker of a stream that fast is awake
  // between its records, about a processor's whole time.
  void setAdaptiveWait(std::chrono::nanoseconds longestGap) {
    LockGuard lock(mu_);
    adaptiveWait_ = longestGap;
    gapKnown_ = false;
  }

  // Lets `signal` be notified of every record put from now on.
  void attach(const std::shared_ptr<Signal>& signal) {
    LockGuard lock(mu_);
    std::erase_if(watchers_, [](const std::weak_ptr<Signal>& w) { return w.expired(); });
    watchers_.push_back(signal);
  }

  void sendHeldWakeups() override {
    Wakeups wake;
    {
      LockGuard lock(mu_);
      heldBy_ = nullptr;
      wake = wakeupsLocked();
    }
    wake.send(notEmpty_);
  }

 private:
  // Waits, with mu_ held by `lock`, until there is a record, the deadline passes (max: no
  // deadline) or stop is requested.
  void waitForRecordLocked(UniqueLock& lock, std::chrono::steady_clock::time_point deadline,
                           const std::stop_token& stop) GW_REQUIRES(mu_) {
    ++takersWaiting_;
    const auto activeWait = activeWait_.load(std::memory_order_relaxed);
    const std::optional<std::chrono::steady_clock::time_point> nextExpected =
        nextPutExpectedLocked();
    bool watched = activeWait.count() == 0 && !nextExpected;
    while (items_.empty() && !stop.stop_requested()) {
      const uint32_t seen = notEmpty_.read();
      lock.unlock();
      bool inTime = true;
      if (!watched) {
        // Once per take: a taker woken for a record that another took sleeps at once.
        watched = true;
        const auto now = std::chrono::steady_clock::now();
        auto until = deadline - now > activeWait ? now + activeWait : deadline;
        if (nextExpected) until = std::max(until, std::min(*nextExpected, deadline));
        if (!notEmpty_.watch(seen, until)) inTime = notEmpty_.sleep(seen, deadline);
      } else {
        inTime = notEmpty_.sleep(seen, deadline);
      }
      lock.lock();
      if (!inTime) break;
    }
    --takersWaiting_;
  }

  // With an adaptive wait, the puts' usual gap, folded in from each put's distance to the one
  // before; one long pause weighs as twice the longest gap watched across, no more, so that
  // the stream's rate is learnt again within a few puts.
  void notePutLocked() GW_REQUIRES(mu_) {
    if (adaptiveWait_.count() == 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (lastPut_) {
      const auto gap = std::min<std::chrono::nanoseconds>(now - *lastPut_, 2 * adaptiveWait_);
      gap_ = gapKnown_ ? (gap_ * 7 + gap) / 8 : gap;
      gapKnown_ = true;
    }
    lastPut_ = now;
  }

  // Until when a taker watches for the next put of a stream fast enough for an adaptive wait.
  std::optional<std::chrono::steady_clock::time_point> nextPutExpectedLocked() const
      GW_REQUIRES(mu_) {
    if (!gapKnown_ || gap_ > adaptiveWait_) return std::nullopt;
    return *lastPut_ + 2 * gap_;
  }

  // For a stop request: taken under mu_, so that a waiter that has just found stop not yet
  // requested is already waiting (or sees the bumped word) when the wake-up comes.
  void wakeAllPutters() GW_EXCLUDES(mu_) {
    { LockGuard lock(mu_); }
    notFull_.notify_all();
  }
  void wakeAllTakers() GW_EXCLUDES(mu_) {
    {
      LockGuard lock(mu_);
      notEmpty_.bump();
    }
    notEmpty_.wakeAll();
  }

  // Who is to be woken after a put, gathered in the same hold of mu_ as the put itself: a
  // taker waiting on notEmpty_, and the attached signals still alive (a few without an
  // allocation). Sent, the wake word's bump included, after mu_ is released.
  struct Wakeups {
    bool taker = false;
    std::array<std::shared_ptr<Signal>, 4> signals;
    size_t count = 0;
    std::vector<std::shared_ptr<Signal>> moreSignals;

    void send(WakeWord& notEmpty) {
      if (taker) {
        notEmpty.bump();
        notEmpty.wakeOne();
      }
      for (size_t i = 0; i < count; ++i) signals[i]->notify();
      for (auto& s : moreSignals) s->notify();
    }
  };

  Wakeups wakeupsLocked() GW_REQUIRES(mu_) {
    Wakeups w;
    w.taker = takersWaiting_ > 0;
    for (auto& weak : watchers_) {
      if (auto s = weak.lock()) {
        if (w.count < w.signals.size()) {
          w.signals[w.count++] = std::move(s);
        } else {
          w.moreSignals.push_back(std::move(s));
        }
      }
    }
    return w;
  }

  const size_t capacity_;
  mutable Mutex mu_;
  // Both notified after mu_ is released, so that a woken thread finds the lock free. Takers
  // sleep on a WakeWord (see there), the hand-over every record makes; putters waiting for
  // room, the rare case, on a plain condition variable. Stop requests reach waiters through a
  // stop_callback.
  WakeWord notEmpty_;
  std::atomic<std::chrono::nanoseconds> activeWait_{std::chrono::nanoseconds(0)};
  std::condition_variable notFull_;
  std::deque<T> items_ GW_GUARDED_BY(mu_);
  // Threads inside a wait on notEmpty_ or notFull_, counted under mu_: a notification goes
  // out only when someone waits (the condition variable's own lock is not free).
  int takersWaiting_ GW_GUARDED_BY(mu_) = 0;
  int puttersWaiting_ GW_GUARDED_BY(mu_) = 0;
  std::vector<std::weak_ptr<Signal>> watchers_ GW_GUARDED_BY(mu_);
  // The adaptive wait's longest gap and what it learnt of the puts (see setAdaptiveWait).
  std::chrono::nanoseconds adaptiveWait_ GW_GUARDED_BY(mu_){0};
  std::optional<std::chrono::steady_clock::time_point> lastPut_ GW_GUARDED_BY(mu_);
  std::chrono::nanoseconds gap_ GW_GUARDED_BY(mu_){0};
  bool gapKnown_ GW_GUARDED_BY(mu_) = false;
  // The batch that holds this queue's wake-ups, if any (see WakeupBatch).
  WakeupBatch* heldBy_ GW_GUARDED_BY(mu_) = nullptr;
};

}  // namespace fix
