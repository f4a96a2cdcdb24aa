// The tasks of a connection that has ended (its reader, whose read fails a moment after the
// Disconnect, and its heartbeat timer) must neither outlive it nor touch the session once it
// has moved on to a new connection attempt.
#include "fault_support.hpp"

namespace fix::test {
namespace {

TEST(StaleConnectionTasks, LeaveANewConnectionAttemptAlone) {
  LogCapture log;
  FakeLoggedInSession f;
  ASSERT_FALSE(f.engine.Disconnect("ORLEQ2"));
  {
    // A Connect right after the Disconnect: dialling, no connection yet.
    std::unique_lock lock(f.engine.mu);
    f.s.Status = "CONNECTING";
  }
  f.engine.disconnectFrom(f.s, f.stream);  // the old reader's read error arrives now
  EXPECT_EQ(f.s.Status, "CONNECTING");
  EXPECT_EQ(log.count("[FIX] Disconnected from"), 1u);
}

// With the product's 30-second interval a heartbeat task used to sleep on after its connection
// ended, and quick Connect/Disconnect cycles piled up sleeping threads.
TEST(StaleConnectionTasks, HeartbeatTaskEndsWithItsConnection) {
  Timings t = fastTimings();
  t.heartbeatInterval = 1h;
  FakeLoggedInSession f(t);
  std::atomic<bool> ended = false;
  std::jthread heartbeat([&](std::stop_token st) {
    f.engine.heartbeatLoop(f.s, f.stream, st);
    ended = true;
  });
  ASSERT_FALSE(f.engine.Disconnect("ORLEQ2"));
  EXPECT_TRUE(eventually([&] { return ended.load(); }, 5s));
  EXPECT_EQ(f.stream->writes().size(), 1u);  // the Logout only
}

}  // namespace
}  // namespace fix::test
