// The owner thread of a connection that has ended (its read fails a moment after the
// Disconnect; its heartbeat timer is the read's deadline) must neither outlive it nor touch the
// session once it has moved on to a new connection attempt.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "fake_session.hpp"
#include "fault_support.hpp"

namespace fix::test {
namespace {

// Starts the session's tasks on threads of their own, as the product does, and counts the tasks
// that have run to their end: the only sign a task leaves when it ends without a word.
class CountingStarter {
 public:
  ThreadStarter starter() {
    return [this](std::function<void(std::stop_token)> body) {
      return std::jthread([this, body = std::move(body)](std::stop_token st) {
        body(st);
        std::lock_guard lock(mu_);
        ++ended_;
        cv_.notify_all();
      });
    };
  }
  bool waitEnded(int n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ended_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int ended_ = 0;
};

// A stream whose reads, once the test holds them, wait until released and then fail, whatever
// happens to the stream meanwhile: the read of a reader that the Disconnect's close has not
// reached yet.
class HeldReadStream : public FakeStream {
 public:
  IoResult read(char* buffer, size_t capacity, Deadline deadline) override {
    {
      std::unique_lock lock(mu_);
      if (hold_) {
        ++heldReads_;
        cv_.notify_all();
        // Bounded, so that a failing test still ends.
        cv_.wait_for(lock, 10s, [&] { return !hold_; });
        return {0, Error::make(ErrorCode::kIO, "read tcp: connection reset by peer")};
      }
    }
    return FakeStream::read(buffer, capacity, deadline);
  }
  void holdReads(bool hold) {
    {
      std::lock_guard lock(mu_);
      hold_ = hold;
    }
    cv_.notify_all();
  }
  bool waitReadHeld(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return heldReads_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int heldReads_ = 0;
};

// Hands out one stream, then holds the next dial until released (and fails it then).
class HeldDialer : public Dialer {
 public:
  explicit HeldDialer(StreamPtr first) : first_(std::move(first)) {}
  Dialed dial(const DialTarget&, const Timings&) override {
    std::unique_lock lock(mu_);
    if (first_) return {std::exchange(first_, nullptr)};
    cv_.wait_for(lock, 10s, [&] { return released_; });
    return {Error::make(ErrorCode::kRefused, "held dialer: released")};
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  StreamPtr first_;
  bool released_ = false;
};

TEST(StaleConnectionTasks, LeaveANewConnectionAttemptAlone) {
  LogCapture log;
  TempDir dir;
  CountingStarter tasks;
  auto stream = std::make_shared<HeldReadStream>();
  auto dialer = std::make_shared<HeldDialer>(stream);
  Timings t = fastTimings();
  t.heartbeatInterval = 1h;
  auto gw = makeGateway(loadConfig(mapEnv({{"FIX_STORE_DIR", dir.path()}})), t,
                        SessionEnvironment{.dialer = dialer, .startThread = tasks.starter()});
  stream->feed(peerMessage("35=A|49=ORLEQ|56=ORLEQ2|34=1|52=20260101-10:00:00.000|98=0|108=30|"));
  ASSERT_FALSE(gw->Connect("ORLEQ2"));
  ASSERT_TRUE(eventually([&] { return gw->GetDetailedStatus().at("ORLEQ2").Status == kLoggedIn; }));
  stream->holdReads(true);
  ASSERT_TRUE(stream->waitReadHeld());  // the reader waits in its read

  ASSERT_FALSE(gw->Disconnect("ORLEQ2"));
  // A Connect right after the Disconnect: dialling, no connection yet.
  ASSERT_FALSE(gw->Connect("ORLEQ2"));
  ASSERT_EQ(gw->GetDetailedStatus().at("ORLEQ2").Status, kConnecting);

  stream->holdReads(false);  // the old reader's read error arrives now
  // The owner of the old connection, which connected it and read it.
  ASSERT_TRUE(tasks.waitEnded(1)) << log.dump();
  EXPECT_EQ(gw->GetDetailedStatus().at("ORLEQ2").Status, kConnecting);
  EXPECT_EQ(log.count("[FIX] Disconnected from"), 1u) << log.dump();
  EXPECT_FALSE(log.contains("[FIX] Read error")) << log.dump();

  dialer->release();
  EXPECT_TRUE(tasks.waitEnded(2));
  EXPECT_EQ(gw->GetDetailedStatus().at("ORLEQ2").Status, kDisconnected);
}

// With the product's 30-second interval a heartbeat timer must not keep a thread sleeping after
// its connection ended: quick Connect/Disconnect cycles would pile up sleeping threads.
TEST(StaleConnectionTasks, HeartbeatTaskEndsWithItsConnection) {
  Timings t = fastTimings();
  t.heartbeatInterval = 1h;
  CountingStarter tasks;
  FakeSessionGateway f(t, {}, SessionEnvironment{.startThread = tasks.starter()});
  f.logOn();
  ASSERT_FALSE(f.gateway().Disconnect("ORLEQ2"));
  // The session's one thread, long before the hour is up.
  EXPECT_TRUE(tasks.waitEnded(1));
  EXPECT_EQ(f.sentAfterLogon().size(), 1u);  // the Logout only
}

}  // namespace
}  // namespace fix::test
