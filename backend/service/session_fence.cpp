/*
 * Decides whether this node may send for a session, and with which outbound numbers. step() takes
 * and renews a lease; while it is held, firstNumber() claims a block of numbers and admit() lets
 * through only numbers from claimed blocks before the deadline. lose() ends all of this at once
 * and closes the connection. admit() normally reads only atomics; leaseMu_ guards the lease's
 * state and blocksMu_ the blocks. Code holding blocksMu_ may take leaseMu_, so blocksMu_ must not
 * be taken while leaseMu_ is held.
 */
#include "session_fence.hpp"

#include <limits>
#include <random>

#include <fmt/format.h>

#include "log.hpp"

namespace fix::service {

namespace {

// The deadline is kept as a plain integer so that it can be an atomic, which admit() reads without
// a lock.
int64_t ns(SessionFence::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// 16 hex digits, new for each attempt at the lease, so that a restarted node does not take its
// earlier lease for its current one.
std::string randomToken() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}", rd(), rd());
}

}  // namespace

SessionFence::SessionFence(std::string session, FailoverSettings settings,
                           std::shared_ptr<KeyValue> leases, std::shared_ptr<KeyValue> blocks,
                           Now now, std::function<std::string()> token)
    : session_(std::move(session)),
      settings_(std::move(settings)),
      leases_(std::move(leases)),
      blocks_(std::move(blocks)),
      now_(std::move(now)),
      newToken_(token ? std::move(token) : randomToken),
      leaseKey_("lease." + session_) {}

// Cuts at the last slash, so a node name may contain slashes itself: "a/b/12ab" gives "a/b". A
// value without one is returned whole.
std::string SessionFence::nodeOf(const std::string& value) const {
  return value.substr(0, value.rfind('/'));
}

// lose() calls the callback under the same mutex, so once this returns the previous callback is
// neither running nor going to run.
void SessionFence::attach(std::function<void()> closeNow) {
  std::lock_guard lock(closeMu_);
  closeNow_ = std::move(closeNow);
}

Error SessionFence::admit(int64_t n) {
  // The usual case: a number of the current block, before the deadline.
  if (n <= end_.load(std::memory_order_acquire) && n >= floor_.load(std::memory_order_relaxed) &&
      ns(now_()) < deadline_.load(std::memory_order_acquire)) {
    // From the middle of the block on, the first caller wakes the thread that runs step(), so the
    // next block can be there before this one is used up. The exchange keeps the callers after it
    // from waking it again.
    if (n >= half_.load(std::memory_order_relaxed) && !nextWanted_.exchange(true) && wake_) wake_();
    return {};
  }
  if (ns(now_()) >= deadline_.load(std::memory_order_acquire))
    return Error::format(ErrorCode::kState,
                         "session {} is not held by node {}: outbound number {} refused", session_,
                         settings_.node, n);
  std::lock_guard lock(blocksMu_);
  // No block yet, or a number from before this node's first block, which may have been used by
  // another node.
  if (n < floor_.load() || current_ < 0)
    return Error::format(ErrorCode::kState, "outbound number {} is not in a block of node {}", n,
                         settings_.node);
  // Moves on to the block step() has claimed ahead. It must be the direct successor and contain
  // `n`; a number further up is refused.
  if (n > blockEnd(current_) && next_ == current_ + 1 && n <= blockEnd(next_)) {
    current_ = next_;
    next_ = -1;
    nextWanted_ = false;
    publishBlockLocked();
    // `n` may already lie in the upper half of the new block, in which case the one after it is
    // wanted at once.
    if (n >= half_.load() && !nextWanted_.exchange(true) && wake_) wake_();
    return {};
  }
  // Another caller may have moved to a new block between the check without the lock and this one.
  if (n <= blockEnd(current_)) return {};
  if (!nextWanted_.exchange(true) && wake_) wake_();
  return Error::format(ErrorCode::kState,
                       "outbound number {} refused: block {} of session {} not created yet", n,
                       current_ + 1, session_);
}

// Called with blocksMu_ held. end_ is stored last, with release order: a thread that sees the new
// end in admit() also sees the half that belongs to it. With blocks of 1000 the half is the start
// plus 500.
void SessionFence::publishBlockLocked() {
  half_ = blockStart(current_) + settings_.blockSize / 2;
  end_.store(blockEnd(current_), std::memory_order_release);
}

// Creating a key succeeds for one node only, and the value written is the lease's token, so a
// block belongs to one holding of the lease and not just to a node. kNoAnswer leaves open whether
// the block was created; trying again is harmless, as the key then reads as this token's.
SessionFence::Claim SessionFence::claim(int64_t b) {
  std::string token;
  {
    std::lock_guard lock(leaseMu_);
    token = token_;
  }
  const std::string key = fmt::format("out.{}.{}", session_, b);
  Result<uint64_t> created = blocks_->create(key, token);
  if (!created.err) return Claim::kMine;
  // No answer, or a refusal: the key says which (this node's own Create may have been the one
  // that wrote it).
  Result<std::optional<KvEntry>> read = blocks_->get(key);
  if (read.err || !read.value.get()) {
    logf("[FAILOVER] Block {} of session {} not created: {}", b, session_, created.err);
    return Claim::kNoAnswer;
  }
  return read.value.get()->value == token ? Claim::kMine : Claim::kTaken;
}

// Makes sure there is a current block reaching above lastUsed. If this holding already has one, as
// after a reconnect, it is kept and only extended where needed.
Result<int64_t> SessionFence::firstNumber(int64_t lastUsed) {
  uint64_t generation = 0;
  {
    std::lock_guard lock(leaseMu_);
    if (!holder_ || ns(now_()) >= deadline_.load())
      return Error::format(ErrorCode::kState, "session {} is not held by node {}", session_,
                           settings_.node);
    generation = generation_;
  }
  std::lock_guard lock(blocksMu_);
  // The requests below take time, in which the lease can be lost and even won again; comparing the
  // generation catches both.
  auto stillHeld = [&] {
    std::lock_guard l(leaseMu_);
    return holder_ && generation_ == generation;
  };
  if (current_ < 0) {
    // Upward from the highest block the last holder said it created: every block below the
    // first one this node creates belongs to someone else, and so does every number in them.
    Result<std::optional<KvEntry>> hint = blocks_->get("top." + session_);
    if (hint.err) return hint.err;
    int64_t b = 0;
    // The hint is only a place to start and may lag behind. With hint 7 and blocks 7 and 8 taken,
    // the loop ends on 9. No hint, or text that is not a number, starts at 0.
    if (hint.value.get()) b = std::max<int64_t>(0, std::atoll(hint.value.get()->value.c_str()));
    for (;; ++b) {
      const Claim c = claim(b);
      if (c == Claim::kMine) break;
      if (c == Claim::kNoAnswer)
        return Error::format(ErrorCode::kTimeout, "no block of numbers for session {} yet",
                             session_);
    }
    if (!stillHeld())
      return Error::format(ErrorCode::kState, "session {} is no longer held by node {}", session_,
                           settings_.node);
    current_ = b;
    next_ = -1;
    floor_ = blockStart(b);
  }
  // Numbers the session used before (when it ran without a fence) stay behind it: the blocks
  // are created on, one after the other, until one is above them.
  while (blockEnd(current_) <= lastUsed) {
    const Claim c = claim(current_ + 1);
    if (c == Claim::kNoAnswer)
      return Error::format(ErrorCode::kTimeout, "no block of numbers for session {} yet", session_);
    if (c == Claim::kTaken) {
      lose(fmt::format("block {} is held by another node", current_ + 1));
      return Error::format(ErrorCode::kState, "session {} is held by another node", session_);
    }
    ++current_;
  }
  nextWanted_ = false;
  publishBlockLocked();
  (void)blocks_->put("top." + session_, std::to_string(current_));
  logf("[FAILOVER] Session {} numbers from block {} ({}-{}) on node {}", session_, current_,
       blockStart(current_), blockEnd(current_), settings_.node);
  // This is the start of the first block claimed under this lease, even if the loop above moved
  // further up, so it can be lower than lastUsed.
  return floor_.load();
}

bool SessionFence::lose(const std::string& why) {
  // First what admit() reads, then the connection, then the rest (a Create under way on
  // another thread may hold the blocks a while).
  deadline_ = 0;
  end_ = 0;
  {
    std::lock_guard lock(leaseMu_);
    // Only the call that ends the holding returns true, so a loss noticed in two places is
    // reported and logged once.
    if (!holder_) return false;
    holder_ = false;
    ++generation_;
  }
  {
    std::lock_guard lock(closeMu_);
    if (closeNow_) closeNow_();
  }
  logf("[FAILOVER] Node {} gives up session {}: {}; connection closed", settings_.node, session_,
       why);
  std::lock_guard lock(blocksMu_);
  current_ = -1;
  next_ = -1;
  floor_ = 0;
  nextWanted_ = false;
  return true;
}

// Keeps the highest number seen, whatever the order of the calls: 12 arriving after 15 changes
// nothing. A failed exchange reloads `seen`, and the loop checks again.
void SessionFence::acknowledgedInbound(int64_t inSeq) {
  int64_t seen = acknowledgedIn_.load();
  while (inSeq > seen && !acknowledgedIn_.compare_exchange_weak(seen, inSeq)) {
  }
}

// Looks only at the clock and makes no request, so it works while the servers are silent.
SessionFence::Change SessionFence::expire() {
  Clock::time_point renewed;
  {
    std::lock_guard lock(leaseMu_);
    if (!holder_) return Change::kNone;
    renewed = renewed_;
  }
  const Clock::time_point now = now_();
  if (ns(now) < deadline_.load()) return Change::kNone;
  const auto ago = std::chrono::duration_cast<std::chrono::milliseconds>(now - renewed).count();
  return lose(fmt::format("its lease was last renewed {} ms ago", ago)) ? Change::kLost
                                                                        : Change::kNone;
}

SessionFence::Clock::time_point SessionFence::deadline() const {
  std::lock_guard lock(leaseMu_);
  if (!holder_) return Clock::time_point::max();
  return Clock::time_point{std::chrono::nanoseconds(deadline_.load())};
}

// One round of work, run again and again: without the lease it tries to get it; with it, it checks
// the deadline, claims a block ahead if wanted, then renews. It waits for the servers, so it must
// not run where sending would wait for it.
SessionFence::Change SessionFence::step() {
  const Clock::time_point now = now_();
  bool holder = false;
  {
    std::lock_guard lock(leaseMu_);
    holder = holder_;
  }
  if (!holder) {
    {
      std::lock_guard lock(leaseMu_);
      if (now < nextPoll_) return Change::kNone;
      nextPoll_ = now + settings_.pollEvery;
    }
    const std::string token = settings_.node + "/" + newToken_();
    Result<uint64_t> created = leases_->create(leaseKey_, token);
    uint64_t revision = created.err ? 0 : created.value.get();
    // A failed Create can still have been written with its answer lost. Finding this attempt's own
    // token under the key means the lease is held after all.
    if (created.err) {
      Result<std::optional<KvEntry>> read = leases_->get(leaseKey_);
      if (read.err || !read.value.get()) return Change::kNone;
      std::lock_guard lock(leaseMu_);
      if (read.value.get()->value != token) {
        seenHolder_ = nodeOf(read.value.get()->value);
        return Change::kNone;
      }
      revision = read.value.get()->revision;
    }
    {
      std::lock_guard lock(leaseMu_);
      holder_ = true;
      ++generation_;
      token_ = token;
      revision_ = revision;
      renewed_ = now;
      seenHolder_ = settings_.node;
      renewFailing_ = false;
    }
    {
      // A new holding starts without blocks, even on the node that held the session before;
      // admit() refuses until firstNumber() has claimed one.
      std::lock_guard lock(blocksMu_);
      current_ = -1;
      next_ = -1;
      floor_ = 0;
      end_ = 0;
      nextWanted_ = false;
    }
    // Counted from before the request, so the node stops before the servers let the lease expire.
    // With a ttl of 5000 ms and a margin of 1000, sending ends 4000 ms after this step began.
    deadline_ = ns(now + settings_.ttl - settings_.margin);
    logf("[FAILOVER] Node {} holds session {}", settings_.node, session_);
    return Change::kAcquired;
  }

  if (expire() == Change::kLost) return Change::kLost;
  if (nextWanted_.load() && now >= claimRetryAt_.load()) {
    std::unique_lock lock(blocksMu_);
    if (current_ >= 0 && next_ < 0) {
      const int64_t b = current_ + 1;
      const Claim c = claim(b);
      if (c == Claim::kTaken) {
        // Released first because lose() takes this mutex itself.
        lock.unlock();
        return lose(fmt::format("block {} is held by another node", b)) ? Change::kLost
                                                                        : Change::kNone;
      }
      if (c == Claim::kNoAnswer) {
        claimRetryAt_ = now + settings_.pollEvery;
      } else {
        next_ = b;
        (void)blocks_->put("top." + session_, std::to_string(b));
        logf("[FAILOVER] Session {} block {} ({}-{}) created on node {}", session_, b,
             blockStart(b), blockEnd(b), settings_.node);
      }
    }
    // publishBlockLocked() sets half_ back to a real number when admit() moves to the next block.
    if (next_ >= 0) {
      // Wanted no more until the session moves on to it.
      half_ = std::numeric_limits<int64_t>::max();
      nextWanted_ = false;
    }
  }
  std::string token;
  uint64_t revision = 0;
  {
    std::lock_guard lock(leaseMu_);
    if (now < renewed_ + settings_.renewEvery) return Change::kNone;
    token = token_;
    revision = revision_;
  }
  // Goes through only if the key is still at the revision this node last wrote or read, so it
  // cannot overwrite another holder's lease.
  Result<uint64_t> updated = leases_->update(leaseKey_, token, revision);
  if (!updated.err) {
    std::unique_lock lock(leaseMu_);
    revision_ = updated.value.get();
    renewed_ = now;
    deadline_ = ns(now + settings_.ttl - settings_.margin);
    if (renewFailing_) logf("[FAILOVER] Lease of session {} renewed again", session_);
    renewFailing_ = false;
    lock.unlock();
    // Behind the renewal, which must not wait for it.
    if (const int64_t in = acknowledgedIn_.load(); in > publishedIn_) {
      // publishedIn_ moves only when the write succeeded; otherwise the next renewal tries again.
      if (!blocks_->put("in." + session_, std::to_string(in))) publishedIn_ = in;
    }
    return Change::kNone;
  }
  // Refused or unanswered: the key says whether it is still this node's (an earlier renewal
  // that seemed to fail may have been written), and the deadline stays where it was.
  Result<std::optional<KvEntry>> read = leases_->get(leaseKey_);
  // Only a clear answer counts as a loss here: the key is gone or has another token. If the read
  // fails too, the node keeps the session until its deadline.
  if (!read.err && (!read.value.get() || read.value.get()->value != token)) {
    const bool lost = lose(
        read.value.get() ? fmt::format("node {} holds its lease", nodeOf(read.value.get()->value))
                         : std::string("its lease expired"));
    return lost ? Change::kLost : Change::kNone;
  }
  std::lock_guard lock(leaseMu_);
  // Takes over the revision found, so the next renewal does not fail on an outdated one.
  if (!read.err) revision_ = read.value.get()->revision;
  if (!renewFailing_)
    logf("[FAILOVER] Cannot renew the lease of session {}: {}", session_, updated.err);
  renewFailing_ = true;
  return Change::kNone;
}

// When step() next has something to do: the next poll without the lease, a wanted block first with
// it, otherwise the renewal or the deadline, whichever is earlier. A time in the past means at
// once.
SessionFence::Clock::time_point SessionFence::nextStep() const {
  std::lock_guard lock(leaseMu_);
  if (!holder_) return nextPoll_;
  if (nextWanted_.load()) return claimRetryAt_.load();
  const Clock::time_point deadline{std::chrono::nanoseconds(deadline_.load())};
  return std::min(renewed_ + settings_.renewEvery, deadline);
}

SessionFence::Status SessionFence::status() const {
  Status s;
  {
    std::lock_guard lock(leaseMu_);
    s.holder = holder_;
    s.holderNode = seenHolder_;
    if (holder_)
      s.leaseAge = std::chrono::duration_cast<std::chrono::milliseconds>(now_() - renewed_);
  }
  const int64_t end = end_.load();
  // Worked out from the atomic end_, without waiting for blocksMu_, which may be held during a
  // request. With blocks of 1000, an end of 3000 gives 3000 / 1000 - 1 = 2; -1 means no block.
  s.block = s.holder && end > 0 ? end / settings_.blockSize - 1 : -1;
  return s;
}

}  // namespace fix::service
