// The reader against a scripted provider: reassembly of messages cut anywhere, the checks that
// never drop a message, and the session-level rows of the dispatch table.
#include "manual_clock.hpp"
#include "session/session.hpp"
#include "session_fixture.hpp"
#include "task_counter.hpp"

namespace fix::test {
namespace {

// A session logged in over a scripted stream; the test feeds the provider's bytes and settles:
// what the session wrote, its numbers and its log lines are then final.
class Reader : public ::testing::Test {
 protected:
  LogCapture log;
  TaskCounter tasks;
  FakeSessionGateway f{quietTimings(), {}, SessionEnvironment{.startThread = tasks.starter()}};

  void SetUp() override { f.logOn(); }
  // Feeds `bytes` and returns once the session has processed them.
  void feed(const std::string& bytes) {
    f.stream->feed(bytes);
    ASSERT_TRUE(f.settle()) << log.dump();
  }
  std::string fromPeer(std::string_view type, std::string_view fields = "",
                       std::optional<int64_t> seq = {}) {
    return f.fromPeer(type, fields, seq);
  }
  // The session's last message written, SOH shown as '|'.
  std::string lastSent() {
    const auto all = f.stream->writes();
    return all.empty() ? "" : bars(all.back());
  }
  // Waits until the session's owner has ended: the connection is over and said so.
  bool ended() { return tasks.waitRunning(0); }
};

// However the byte stream is cut into reads, every message is processed exactly once, when
// its CheckSum field and final SOH have arrived.
TEST(ReaderReassembly, EveryCutPointGivesTheSameMessages) {
  LogCapture log;
  FakeSessionGateway f(quietTimings());
  f.logOn();
  size_t received = 0;
  for (size_t cut = 1;; ++cut) {
    std::string stream;
    for (int i = 0; i < 3; ++i) stream += f.fromPeer("0");
    if (cut >= stream.size()) break;
    f.stream->feed(stream.substr(0, cut));
    f.stream->feed(stream.substr(cut));
    received += 3;
    ASSERT_TRUE(f.settle()) << "cut " << cut;
    ASSERT_EQ(log.count("[FIX] Received Heartbeat from"), received) << "cut " << cut;
    ASSERT_EQ(f.info().InSeqNum, f.peerSeq) << "cut " << cut;
  }
  EXPECT_EQ(f.info().InSeqNum, f.peerSeq - 3);  // the last round was never sent
  EXPECT_FALSE(log.contains("validation error"));
  EXPECT_FALSE(log.contains("[FIX] Sequence error")) << log.dump();
}

TEST_F(Reader, SeveralMessagesInOneReadAndGarbageBeforeThem) {
  feed("garbage" + fromPeer("0") + "noise" + fromPeer("3", "45=9|58=why|") +
       fromPeer("j", "372=V|380=3|58=nope|"));
  EXPECT_TRUE(log.contains(
      "[FIX] BusinessReject from ORLEQ Market Data Feed: RefMsgType=V, Reason=3, Text=nope"))
      << log.dump();
  EXPECT_TRUE(log.contains("[FIX] Received Heartbeat from ORLEQ Market Data Feed"));
  EXPECT_TRUE(
      log.contains("[FIX] Received Reject from ORLEQ Market Data Feed: RefSeqNum=9, Text=why"));
  EXPECT_FALSE(log.contains("garbage"));
  EXPECT_EQ(f.info().InSeqNum, 4);
}

TEST_F(Reader, BadFramingIsLoggedAndStillDispatched) {
  std::string msg = fromPeer("1", "112=broken|");
  msg[msg.size() - 2] = msg[msg.size() - 2] == '0' ? '1' : '0';  // spoil the CheckSum
  feed(msg);
  EXPECT_TRUE(
      log.contains("[FIX] Message validation error for ORLEQ Market Data Feed: checksum "
                   "validation failed: checksum mismatch: declared="))
      << log.dump();
  EXPECT_EQ(extractTag(soh(lastSent()), "35"), "0");
  EXPECT_EQ(extractTag(soh(lastSent()), "112"), "broken");
}

TEST_F(Reader, TestRequestIsAnsweredWithItsId) {
  const int64_t before = f.info().OutSeqNum;
  feed(fromPeer("1", "112=ping-7|"));
  std::string hb = lastSent();
  EXPECT_EQ(extractTag(soh(hb), "35"), "0");
  EXPECT_NE(hb.find("|52=" + std::string(extractTag(soh(hb), "52")) + "|112=ping-7|10="),
            std::string::npos)
      << hb;
  feed(fromPeer("1"));
  hb = lastSent();
  EXPECT_EQ(extractTag(soh(hb), "35"), "0");
  EXPECT_EQ(extractTag(soh(hb), "112"), "");
  EXPECT_EQ(f.info().OutSeqNum, before + 2);
  EXPECT_TRUE(log.contains("[FIX] Received TestRequest from ORLEQ Market Data Feed: TestReqID="));
}

TEST_F(Reader, UnknownTypesAreOnlyLogged) {
  feed(fromPeer("B", "148=news|") +
       peerMessage("49=ORLEQ|56=ORLEQ2|34=3|52=20260101-10:00:00.000|"));
  EXPECT_TRUE(log.contains("[FIX] Received message type  from ORLEQ Market Data Feed"))
      << log.dump();
  EXPECT_TRUE(log.contains("[FIX] Received message type B from ORLEQ Market Data Feed"));
  EXPECT_EQ(f.info().InSeqNum, 3);  // both went through the sequence check
}

TEST_F(Reader, SequenceProblemsAreLoggedAndTheMessageStillDispatched) {
  feed(fromPeer("1", "112=low|", 1) +
       peerMessage("35=1|49=ORLEQ|56=ORLEQ2|34=x|52=20260101-10:00:00.000|112=bad|"));
  EXPECT_TRUE(
      log.contains("[FIX] Sequence error for ORLEQ Market Data Feed: sequence number too "
                   "low: expected 2, got 1 (no PossDupFlag)"))
      << log.dump();
  EXPECT_TRUE(
      log.contains("[FIX] Sequence error for ORLEQ Market Data Feed: invalid MsgSeqNum: x"));
  EXPECT_TRUE(log.contains("TestReqID=low"));
  EXPECT_TRUE(log.contains("TestReqID=bad"));
  EXPECT_EQ(f.info().InSeqNum, 1);
}

TEST_F(Reader, ForeignCompIDsAreNotDispatched) {
  const size_t written = f.stream->writes().size();
  feed(peerMessage("35=1|49=INTRUDER|56=ORLEQ2|34=2|52=20260101-10:00:00.000|112=x|") +
       fromPeer("0"));
  EXPECT_TRUE(
      log.contains("[FIX] Ignoring message from ORLEQ Market Data Feed with unexpected "
                   "CompIDs: 49=INTRUDER, 56=ORLEQ2"))
      << log.dump();
  EXPECT_TRUE(log.contains("[FIX] Received Heartbeat from"));
  EXPECT_FALSE(log.contains("TestReqID=x"));
  EXPECT_EQ(f.stream->writes().size(), written);  // the TestRequest got no answer
  EXPECT_EQ(f.info().InSeqNum, 2);
}

TEST_F(Reader, LogoutMidReadStillProcessesWhatFollows) {
  f.stream->feed(fromPeer("0") + fromPeer("5", "58=bye|") + fromPeer("3", "45=1|58=after|"));
  ASSERT_TRUE(ended()) << log.dump();
  EXPECT_EQ(extractTag(soh(lastSent()), "35"), "5");
  EXPECT_TRUE(log.contains("Text=after")) << log.dump();
  EXPECT_TRUE(log.contains("[FIX] Received Logout from ORLEQ Market Data Feed: bye"));
  EXPECT_EQ(f.info().Status, "DISCONNECTED");
  EXPECT_EQ(log.count("[FIX] Disconnected from ORLEQ Market Data Feed"), 1u);
  EXPECT_FALSE(log.contains("[FIX] Read error"));
}

TEST_F(Reader, PeerCloseDisconnects) {
  f.stream->close();
  ASSERT_TRUE(ended()) << log.dump();
  EXPECT_EQ(log.count("[FIX] Disconnected from ORLEQ Market Data Feed"), 1u) << log.dump();
  EXPECT_EQ(log.count("[FIX] Read error for ORLEQ Market Data Feed: "), 1u);
  EXPECT_EQ(f.info().Status, "DISCONNECTED");
}

TEST_F(Reader, AnUnfinishedMessageCannotGrowMemoryWithoutBound) {
  std::string junk =
      "8=FIX.4.4\x01"
      "9=5\x01"
      "58=";
  junk += std::string(Session::kMaxCarriedBytes + 4096, 'x');
  feed(junk);
  EXPECT_TRUE(log.contains("[FIX] Dropping ")) << log.dump().substr(0, 2000);
  feed(fromPeer("1", "112=alive|"));
  EXPECT_EQ(extractTag(soh(lastSent()), "112"), "alive");
  EXPECT_EQ(f.info().Status, "LOGGED_IN");
}

// Read deadlines that pass without data are no error: the session reads on.
TEST(ReaderSilence, IsNotAnError) {
  LogCapture log;
  auto clock = std::make_shared<ManualClock>();
  FakeSessionGateway f(quietTimings(), {}, onClock(clock));
  f.logOn();
  for (int i = 0; i < 3; ++i) {
    const size_t reads = f.stream->readsStarted();
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(f.stream->waitReadsStarted(reads + 1)) << i;
    ASSERT_TRUE(f.settle());
  }
  f.stream->feed(f.fromPeer("0"));
  ASSERT_TRUE(f.settle());
  EXPECT_TRUE(log.contains("[FIX] Received Heartbeat from"));
  EXPECT_FALSE(log.contains("[FIX] Read error")) << log.dump();
  EXPECT_EQ(f.info().Status, "LOGGED_IN");
}

}  // namespace
}  // namespace fix::test
