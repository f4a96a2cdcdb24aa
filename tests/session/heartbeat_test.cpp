// The heartbeat task and Disconnect.
#include "manual_clock.hpp"
#include "session_fixture.hpp"
#include "task_counter.hpp"

namespace fix::test {
namespace {

// On a manual clock: a heartbeat at each interval, none before it.
TEST(HeartbeatTimer, FlowEveryIntervalAndAreStored) {
  LogCapture log;
  Timings t = quietTimings();
  t.heartbeatInterval = 150ms;
  t.readDeadline = 1h;  // the heartbeats are the only timers
  auto clock = std::make_shared<ManualClock>(WallTime(std::chrono::seconds(1797500000)));
  FakeSessionGateway f(t, {}, onClock(clock));
  f.logOn();
  ASSERT_TRUE(clock->awaitTimer(150ms));
  clock->advance(149ms);
  ASSERT_TRUE(clock->awaitTimer(1ms));  // still waiting: nothing is due yet
  EXPECT_EQ(f.stream->writes().size(), 1u);
  clock->advance(1ms);
  ASSERT_TRUE(f.stream->waitSent("0", 1));
  ASSERT_TRUE(clock->fire(150ms));
  ASSERT_TRUE(f.stream->waitSent("0", 2));
  const auto writes = f.stream->writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(extractTag(writes[1], "34"), "2");
  EXPECT_EQ(extractTag(writes[2], "34"), "3");
  EXPECT_EQ(extractTag(writes[1], "112"), "");
  ASSERT_TRUE(clock->awaitTimer(150ms));  // the third is set once the second has been stored
  EXPECT_TRUE(log.contains("[FIX] Sent Heartbeat to ORLEQ Market Data Feed: SeqNum=3"));
  const auto stored = f.journal();
  EXPECT_TRUE(stored.contains(2));
  ASSERT_TRUE(stored.contains(3));
  EXPECT_EQ(stored.at(3), writes[2]);
  f.answerLogout(f.stream);
}

TEST(HeartbeatFailure, DisconnectsTheSession) {
  LogCapture log;
  Timings t = fastTimings();
  t.heartbeatInterval = 20ms;
  TaskCounter tasks;
  FakeSessionGateway f(t, {}, {.startThread = tasks.starter()});
  // The Logon goes out; every write after it fails, the first heartbeat's included.
  f.stream = std::make_shared<FakeStream>();
  f.dialer->willConnect(f.stream);
  ASSERT_FALSE(f.gateway().Connect(FakeSessionGateway::kSession));
  ASSERT_TRUE(f.stream->waitWrites(1));
  f.stream->failWrites();
  f.stream->feed(f.fromPeer("A", "98=0|108=30|"));
  ASSERT_TRUE(tasks.waitRunning(0)) << log.dump();
  auto lines = log.messages();
  std::vector<std::string> expected = {
      "[FIX] Heartbeat failed for ORLEQ Market Data Feed: write tcp: broken pipe",
      "[FIX] Sent Logout to ORLEQ Market Data Feed: SeqNum=3",
      "[FIX] Disconnected from ORLEQ Market Data Feed",
  };
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()), expected);
  EXPECT_EQ(f.info().Status, "DISCONNECTED");
  // The failed heartbeat still used its number and stays stored for resending.
  EXPECT_TRUE(f.journal().contains(2));
  EXPECT_EQ(readFile(f.dir.file("ORLEQ2.seqnums")), "3:1");
}

// The heartbeat timer belongs to its connection: a Disconnect ends the session's thread at once,
// long before the next tick, and it writes and logs nothing on the way out.
TEST(HeartbeatTask, EndsSilentlyWhenTheSessionIsDisconnected) {
  LogCapture log;
  TaskCounter tasks;
  FakeSessionGateway f(quietTimings(), {}, SessionEnvironment{.startThread = tasks.starter()});
  f.logOn();
  ASSERT_TRUE(tasks.waitRunning(1));  // the owner: it connected and now reads
  ASSERT_FALSE(f.gateway().Disconnect(FakeSessionGateway::kSession));
  const size_t linesAfterDisconnect = log.lines().size();
  EXPECT_TRUE(tasks.waitRunning(0));
  EXPECT_EQ(log.lines().size(), linesAfterDisconnect) << log.dump();
  const auto writes = f.stream->writes();
  ASSERT_EQ(writes.size(), 2u);  // the Logon and the Logout only
  EXPECT_EQ(extractTag(writes.back(), "35"), "5");
}

// A Disconnect closes the connection under the reader, whose read then fails: that failure is
// the Disconnect's doing, not a read error, and the reader ends without a word. The closing
// thread is held inside the close until the reader has ended, so the outcome does not depend on
// which of the two threads runs first.
TEST(Disconnect, TheReaderOfTheClosedConnectionEndsSilently) {
  LogCapture log;
  TaskCounter tasks;
  FakeSessionGateway f(quietTimings(), {}, SessionEnvironment{.startThread = tasks.starter()});
  f.logOn();
  ASSERT_TRUE(tasks.waitRunning(1));  // the owner: it connected and now reads
  ASSERT_TRUE(f.settle());            // the reader waits in its next read
  f.stream->onClose([&] { EXPECT_TRUE(tasks.waitRunning(0)); });
  ASSERT_FALSE(f.gateway().Disconnect(FakeSessionGateway::kSession));
  EXPECT_TRUE(tasks.waitRunning(0));
  EXPECT_FALSE(log.contains("[FIX] Read error")) << log.dump();
  EXPECT_EQ(log.count("[FIX] Disconnected from ORLEQ Market Data Feed"), 1u);
}

// The reader waits in its next read when the Disconnect closes the connection under it, and
// that failed read is neither an error nor a second disconnection.
TEST(Disconnect, SendsLogoutThenTwiceOnlyLogs) {
  LogCapture log;
  FakeSessionGateway f(quietTimings());
  f.answerLogout(f.logOn());
  EXPECT_EQ(f.gateway().Disconnect("NOPE").message(), "session not found: NOPE");
  ASSERT_FALSE(f.gateway().Disconnect("ORLEQ2"));
  const auto sent = f.sentAfterLogon();
  ASSERT_EQ(sent.size(), 1u) << log.dump();
  EXPECT_EQ(extractTag(soh(sent[0]), "35"), "5");
  EXPECT_EQ(sent[0].find("|58="), std::string::npos);
  EXPECT_EQ(extractTag(soh(sent[0]), "34"), "2");
  EXPECT_EQ(f.info().Status, "DISCONNECTED");
  // Logouts take numbers but are never stored.
  EXPECT_FALSE(f.journal().contains(2));
  for (const auto& [seq, msg] : f.journal()) EXPECT_NE(extractTag(msg, "35"), "5") << seq;

  ASSERT_FALSE(f.gateway().Disconnect("ORLEQ2"));
  EXPECT_EQ(log.count("[FIX] Disconnected from ORLEQ Market Data Feed"), 2u) << log.dump();
  EXPECT_EQ(log.count("[FIX] Sent Logout to"), 1u);
  EXPECT_FALSE(log.contains("[FIX] Read error")) << log.dump();
  EXPECT_EQ(f.info().OutSeqNum, 2);
}

TEST(HeartbeatTimer, AReconnectedSessionHasOneHeartbeatTask) {
  Timings t = quietTimings();
  t.heartbeatInterval = 100ms;
  t.readDeadline = 1h;  // the heartbeats are the only timers
  auto clock = std::make_shared<ManualClock>(WallTime(std::chrono::seconds(1797500000)));
  FakeSessionGateway f(t, {}, onClock(clock));
  auto first = f.logOn();
  f.answerLogout(first);
  ASSERT_FALSE(f.gateway().Disconnect(FakeSessionGateway::kSession));
  f.peerSeq = 0;
  auto second = f.logOn();
  // Over several intervals the new connection sees one heartbeat each, with consecutive
  // numbers: from one task only.
  for (size_t i = 1; i <= 4; ++i) {
    ASSERT_TRUE(clock->fire(100ms));
    ASSERT_TRUE(second->waitSent("0", i));
  }
  const auto writes = second->writes();
  ASSERT_EQ(writes.size(), 5u);
  for (size_t i = 2; i < writes.size(); ++i)
    EXPECT_EQ(*parseDecimalInt(extractTag(writes[i], "34")),
              *parseDecimalInt(extractTag(writes[i - 1], "34")) + 1);
  for (const auto& w : first->writes()) EXPECT_NE(extractTag(w, "35"), "0");
  f.answerLogout(second);
}

}  // namespace
}  // namespace fix::test
