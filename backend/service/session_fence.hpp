// Who holds one session, and which outbound numbers it may use: a lease in one KV bucket
// (taken only by Create, renewed by its holder alone, given up by the holder itself at its own
// deadline) and blocks of numbers in another, each usable only once this node's Create of its
// key succeeded. The blocks are what keep a number from being used twice: a node that lost
// the session fails to create its next block, since the new holder created it first. The
// lease only decides who connects, and its deadline runs on this machine's monotonic clock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "failover_settings.hpp"
#include "fixgw/outbound_guard.hpp"
#include "key_value.hpp"

namespace fix::service {

class SessionFence final : public OutboundGuard {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  // `leases` and `blocks` are the two buckets; `now` and `token` (each lease's unique value
  // after the node's name) are the product's clock and random source unless a test gives its
  // own.
  SessionFence(std::string session, FailoverSettings settings, std::shared_ptr<KeyValue> leases,
               std::shared_ptr<KeyValue> blocks, Now now = Clock::now,
               std::function<std::string()> token = {});

  enum class Change { kNone, kAcquired, kLost };
  // One round, on the fence's own thread: a standby tries to take the lease (at most once per
  // poll interval); the holder gives the session up at its deadline, creates the next block
  // when one is wanted and renews the lease when due. kLost has closed the connection.
  Change step();
  // When the next round is due (a wanted block makes it due at once).
  Clock::time_point nextStep() const;
  // The deadline alone, checked without a request, from a thread that never waits for one:
  // kLost when it has passed and the session was given up here.
  Change expire();
  // The holder's deadline; max() while this node does not hold the session.
  Clock::time_point deadline() const;
  // Called (without locks) when admit() wants the next block: the owner runs a round soon.
  void onBlockWanted(std::function<void()> wake) { wake_ = std::move(wake); }

  // The session's records of this inbound number are acknowledged by JetStream (not only
  // spilled), and so are those of every message before it but for a gap still open: the
  // holder publishes the highest, as `in.<session>` in the blocks' bucket, at its next renewal.
  void acknowledgedInbound(int64_t inSeq);

  Result<int64_t> firstNumber(int64_t lastUsed) override;
  Error admit(int64_t n) override;
  void attach(std::function<void()> closeNow) override;

  struct Status {
    bool holder = false;
    std::string holderNode;  // the holder last seen, this node's name when it holds it
    std::optional<std::chrono::milliseconds> leaseAge;  // since the last renewal, when held
    int64_t block = -1;                                 // the current block; -1 none
  };
  Status status() const;

  int64_t blockStart(int64_t b) const { return b * settings_.blockSize + 1; }
  int64_t blockEnd(int64_t b) const { return (b + 1) * settings_.blockSize; }

 private:
  enum class Claim { kMine, kTaken, kNoAnswer };
  // Creates the block's key; a Create without an answer is settled by reading the key back.
  Claim claim(int64_t b);
  // Gives the session up: nothing more admitted, the connection closed. False when it was not
  // held (any more).
  bool lose(const std::string& why);
  // The numbers of the current block become usable without the lock (blocksMu_ held).
  void publishBlockLocked();
  std::string nodeOf(const std::string& value) const;

  const std::string session_;
  const FailoverSettings settings_;
  const std::shared_ptr<KeyValue> leases_;
  const std::shared_ptr<KeyValue> blocks_;
  const Now now_;
  const std::function<std::string()> newToken_;
  const std::string leaseKey_;
  std::function<void()> wake_;

  // What admit() reads without a lock: the last number usable, the number from which the next
  // block is wanted, the lowest number usable, and the deadline (steady ns).
  std::atomic<int64_t> end_{0};
  std::atomic<int64_t> half_{0};
  std::atomic<int64_t> floor_{0};
  std::atomic<int64_t> deadline_{0};
  std::atomic<bool> nextWanted_{false};
  std::atomic<int64_t> acknowledgedIn_{0};
  int64_t publishedIn_ = 0;                        // the fence's thread's own
  std::atomic<Clock::time_point> claimRetryAt_{};  // a Create of the next block without answer

  mutable std::mutex leaseMu_;  // the lease's state; never held across a request
  bool holder_ = false;
  std::string token_;
  uint64_t revision_ = 0;
  Clock::time_point renewed_{};  // when the last successful Create or Update was sent
  Clock::time_point nextPoll_{};
  std::string seenHolder_;
  bool renewFailing_ = false;
  uint64_t generation_ = 0;  // one more with each lease taken and each given up

  mutable std::mutex blocksMu_;  // the blocks; held across their requests
  int64_t current_ = -1;
  int64_t next_ = -1;

  std::mutex closeMu_;
  std::function<void()> closeNow_;
};

}  // namespace fix::service
