// The heartbeat task and Disconnect.
#include "session_fixture.hpp"

namespace fix::test {
namespace {

using Heartbeats = ScriptedSession;

TEST_F(Heartbeats, FlowEveryIntervalAndAreStored) {
  Timings t = timings();
  t.heartbeatInterval = 150ms;
  start({}, t);
  logon();
  auto first = expectFromGateway("0");
  auto second = expectFromGateway("0");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(extractTag(*first, "34"), "2");
  EXPECT_EQ(extractTag(*second, "34"), "3");
  EXPECT_EQ(extractTag(*first, "112"), "");
  ASSERT_TRUE(log.waitFor("[FIX] Sent Heartbeat to ORLEQ Market Data Feed: SeqNum=3"));
  EXPECT_TRUE(engine().getStoredMessage(session(), 2).has_value());
  EXPECT_EQ(engine().getStoredMessage(session(), 3), second);
}

TEST(HeartbeatFailure, DisconnectsTheSession) {
  LogCapture log;
  Timings t = fastTimings();
  t.heartbeatInterval = 20ms;
  FakeLoggedInSession f(t);
  f.stream->failWrites();
  f.engine.heartbeatLoop(f.s, f.stream, {});  // returns after the failed heartbeat
  auto lines = log.messages();
  std::vector<std::string> expected = {
      "[FIX] Heartbeat failed for ORLEQ Market Data Feed: write tcp: broken pipe",
      "[FIX] Sent Logout to ORLEQ Market Data Feed: SeqNum=2",
      "[FIX] Disconnected from ORLEQ Market Data Feed",
  };
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()), expected);
  EXPECT_EQ(f.s.Status, "DISCONNECTED");
  // The failed heartbeat still used its number and stays stored for resending.
  EXPECT_TRUE(f.engine.getStoredMessage(f.s, 1).has_value());
  EXPECT_EQ(readFile(f.dir.file("ORLEQ2.seqnums")), "2:0");
}

TEST(HeartbeatTask, EndsSilentlyWhenTheSessionWasDisconnected) {
  LogCapture log;
  Timings t = fastTimings();
  t.heartbeatInterval = 20ms;
  FakeLoggedInSession f(t);
  ASSERT_FALSE(f.engine.Disconnect("ORLEQ2"));
  size_t linesBefore = log.lines().size();
  f.engine.heartbeatLoop(f.s, f.stream, {});
  EXPECT_EQ(log.lines().size(), linesBefore);
  EXPECT_EQ(f.stream->writes().size(), 1u);  // the Logout only
}

TEST_F(Heartbeats, DisconnectSendsLogoutThenTwiceOnlyLogs) {
  start();
  logon();
  // A message read shows the reader running: it waits in its next read when the Disconnect
  // closes the connection under it, and that failed read is neither an error nor a second
  // disconnection.
  conn->send(fromPeer("0"));
  ASSERT_TRUE(log.waitFor("[FIX] Received Heartbeat from ORLEQ Market Data Feed"));
  EXPECT_EQ(gw->Disconnect("NOPE").message(), "session not found: NOPE");
  ASSERT_FALSE(gw->Disconnect("ORLEQ2"));
  auto logout = expectFromGateway("5");
  ASSERT_TRUE(logout);
  EXPECT_EQ(bars(*logout).find("|58="), std::string::npos);
  EXPECT_EQ(extractTag(*logout, "34"), "2");
  EXPECT_TRUE(conn->waitClosed());
  EXPECT_EQ(status(), "DISCONNECTED");
  // Logouts take numbers but are never stored.
  EXPECT_FALSE(engine().getStoredMessage(session(), 2).has_value());
  EXPECT_EQ(readFile(dir.file("ORLEQ2.msgs")).find("|35=5"), std::string::npos);

  ASSERT_FALSE(gw->Disconnect("ORLEQ2"));
  EXPECT_EQ(log.count("[FIX] Disconnected from ORLEQ Market Data Feed"), 2u) << log.dump();
  EXPECT_EQ(log.count("[FIX] Sent Logout to"), 1u);
  EXPECT_FALSE(log.contains("[FIX] Read error")) << log.dump();
  EXPECT_EQ(session().OutSeqNum.load(), 2);
}

TEST_F(Heartbeats, AReconnectedSessionHasOneHeartbeatTask) {
  Timings t = timings();
  t.heartbeatInterval = 100ms;
  start({}, t);
  logon();
  ASSERT_FALSE(gw->Disconnect("ORLEQ2"));
  peerSeq = 0;
  logon();
  // Over several intervals the new connection sees consecutive numbers from one task only.
  int64_t last = 0;
  for (int i = 0; i < 4; ++i) {
    auto hb = expectFromGateway("0");
    ASSERT_TRUE(hb);
    int64_t n = *parseDecimalInt(extractTag(*hb, "34"));
    if (last != 0) {
      EXPECT_EQ(n, last + 1);
    }
    last = n;
  }
}

}  // namespace
}  // namespace fix::test
