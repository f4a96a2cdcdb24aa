// The reader against a scripted provider: reassembly of messages cut anywhere, the checks that
// never drop a message, and the session-level rows of the dispatch table.
#include "session/session.hpp"
#include "session_fixture.hpp"

namespace fix::test {
namespace {

using Reader = ScriptedSession;

// However the byte stream is cut into reads, every message is processed exactly once, when
// its CheckSum field and final SOH have arrived.
TEST(ReaderReassembly, EveryCutPointGivesTheSameMessages) {
  LogCapture log;
  FakeSessionGateway f(quietTimings());
  f.logOn();
  size_t received = 0;
  // The stream is rebuilt for each cut because its messages need fresh sequence numbers. The loop
  // ends only once a stream has been built, as its length depends on how many digits those numbers
  // have. Cuts run from 1 to size - 1, so neither part is ever empty.
  for (size_t cut = 1;; ++cut) {
    std::string stream;
    for (int i = 0; i < 3; ++i) stream += f.fromPeer("0");
    if (cut >= stream.size()) break;
    f.stream->feed(stream.substr(0, cut));
    f.stream->feed(stream.substr(cut));
    received += 3;
    // The count is cumulative: the third cut waits for 9 heartbeats. Waiting here ties a lost
    // message to the cut that lost it.
    ASSERT_TRUE(log.waitFor("[FIX] Received Heartbeat from", 5s, received)) << "cut " << cut;
  }
  ASSERT_TRUE(f.settle(log));
  // The waits in the loop are already met by enough lines, so this exact count is what catches a
  // message processed twice.
  EXPECT_EQ(log.count("[FIX] Received Heartbeat from"), received);
  EXPECT_EQ(f.info().InSeqNum, f.peerSeq - 3);  // the last round was never sent
  EXPECT_FALSE(log.contains("validation error"));
  EXPECT_FALSE(log.contains("[FIX] Sequence error")) << log.dump();
}

TEST_F(Reader, SeveralMessagesInOneReadAndGarbageBeforeThem) {
  start();
  logon();
  // The reject at the end is the one waited for; once it is logged, the messages ahead of it in
  // the same read have been handled. The Logon took 1, so three messages bring the number to 4 and
  // the stray bytes take none.
  conn->send("garbage" + fromPeer("0") + "noise" + fromPeer("3", "45=9|58=why|") +
             fromPeer("j", "372=V|380=3|58=nope|"));
  ASSERT_TRUE(log.waitFor(
      "[FIX] BusinessReject from ORLEQ Market Data Feed: RefMsgType=V, Reason=3, Text=nope"))
      << log.dump();
  EXPECT_TRUE(log.contains("[FIX] Received Heartbeat from ORLEQ Market Data Feed"));
  EXPECT_TRUE(
      log.contains("[FIX] Received Reject from ORLEQ Market Data Feed: RefSeqNum=9, Text=why"));
  EXPECT_FALSE(log.contains("garbage"));
  EXPECT_EQ(info().InSeqNum, 4);
}

TEST_F(Reader, BadFramingIsLoggedAndStillDispatched) {
  start();
  logon();
  std::string msg = fromPeer("1", "112=broken|");
  // The last byte is the SOH, so size - 2 is the last CheckSum digit. 10=120 becomes 10=121 and
  // 10=123 becomes 10=120: always a wrong value, but still a digit.
  msg[msg.size() - 2] = msg[msg.size() - 2] == '0' ? '1' : '0';  // spoil the CheckSum
  conn->send(msg);
  ASSERT_TRUE(log.waitFor("TestReqID=broken")) << log.dump();
  EXPECT_TRUE(
      log.contains("[FIX] Message validation error for ORLEQ Market Data Feed: checksum "
                   "validation failed: checksum mismatch: declared="));
  EXPECT_TRUE(expectFromGateway("0"));
}

TEST_F(Reader, TestRequestIsAnsweredWithItsId) {
  start();
  logon();
  int64_t before = info().OutSeqNum;
  conn->send(fromPeer("1", "112=ping-7|"));
  auto hb = expectFromGateway("0");
  ASSERT_TRUE(hb);
  // TestReqID must sit right between SendingTime and CheckSum, so the answer has no other body
  // field.
  EXPECT_NE(bars(*hb).find("|52=" + std::string(extractTag(*hb, "52")) + "|112=ping-7|10="),
            std::string::npos);
  // A TestRequest without field 112 is still answered, and that Heartbeat takes a number too,
  // hence before + 2.
  conn->send(fromPeer("1"));
  hb = expectFromGateway("0");
  ASSERT_TRUE(hb);
  EXPECT_EQ(extractTag(*hb, "112"), "");
  EXPECT_EQ(info().OutSeqNum, before + 2);
  EXPECT_TRUE(log.contains("[FIX] Received TestRequest from ORLEQ Market Data Feed: TestReqID="));
}

TEST_F(Reader, UnknownTypesAreOnlyLogged) {
  start();
  logon();
  // The second message has no field 35, so its type is logged as empty, which leaves two spaces in
  // the line waited for.
  conn->send(fromPeer("B", "148=news|") +
             peerMessage("49=ORLEQ|56=ORLEQ2|34=3|52=20260101-10:00:00.000|"));
  ASSERT_TRUE(log.waitFor("[FIX] Received message type  from ORLEQ Market Data Feed"))
      << log.dump();
  EXPECT_TRUE(log.contains("[FIX] Received message type B from ORLEQ Market Data Feed"));
  EXPECT_EQ(info().InSeqNum, 3);  // both went through the sequence check
}

TEST_F(Reader, SequenceProblemsAreLoggedAndTheMessageStillDispatched) {
  start();
  logon();
  // The Logon already used 1, so the first message repeats an accepted number, and the second has
  // one that does not parse. Neither may move the number, which stays at 1.
  conn->send(fromPeer("1", "112=low|", 1) +
             peerMessage("35=1|49=ORLEQ|56=ORLEQ2|34=x|52=20260101-10:00:00.000|112=bad|"));
  ASSERT_TRUE(log.waitFor("TestReqID=bad"));
  EXPECT_TRUE(
      log.contains("[FIX] Sequence error for ORLEQ Market Data Feed: sequence number too "
                   "low: expected 2, got 1 (no PossDupFlag)"));
  EXPECT_TRUE(
      log.contains("[FIX] Sequence error for ORLEQ Market Data Feed: invalid MsgSeqNum: x"));
  EXPECT_TRUE(log.contains("TestReqID=low"));
  EXPECT_EQ(info().InSeqNum, 1);
}

TEST_F(Reader, ForeignCompIDsAreNotDispatched) {
  start();
  logon();
  // Both messages carry 34=2. The foreign one is not counted, so the heartbeat is still the
  // expected next message.
  conn->send(peerMessage("35=1|49=INTRUDER|56=ORLEQ2|34=2|52=20260101-10:00:00.000|112=x|") +
             fromPeer("0"));
  ASSERT_TRUE(log.waitFor("[FIX] Received Heartbeat from"));
  EXPECT_TRUE(
      log.contains("[FIX] Ignoring message from ORLEQ Market Data Feed with unexpected "
                   "CompIDs: 49=INTRUDER, 56=ORLEQ2"));
  EXPECT_FALSE(log.contains("TestReqID=x"));
  EXPECT_EQ(info().InSeqNum, 2);
}

TEST_F(Reader, LogoutMidReadStillProcessesWhatFollows) {
  start();
  logon();
  conn->send(fromPeer("0") + fromPeer("5", "58=bye|") + fromPeer("3", "45=1|58=after|"));
  auto logout = expectFromGateway("5");
  ASSERT_TRUE(logout) << log.dump();
  ASSERT_TRUE(log.waitFor("Text=after"));
  EXPECT_TRUE(log.contains("[FIX] Received Logout from ORLEQ Market Data Feed: bye"));
  EXPECT_TRUE(conn->waitClosed());
  EXPECT_TRUE(waitStatus("DISCONNECTED"));
  // The received Logout and the closing of the connection must together lead to a single
  // disconnect.
  EXPECT_EQ(log.count("[FIX] Disconnected from ORLEQ Market Data Feed"), 1u);
  EXPECT_FALSE(log.contains("[FIX] Read error"));
}

TEST_F(Reader, PeerCloseDisconnects) {
  start();
  logon();
  // Closing without a Logout makes the read fail, unlike an orderly end, which logs no read error.
  // The gateway still sends its own Logout, numbered 2 after its Logon.
  conn->close();
  ASSERT_TRUE(log.waitFor("[FIX] Disconnected from ORLEQ Market Data Feed")) << log.dump();
  EXPECT_EQ(log.count("[FIX] Read error for ORLEQ Market Data Feed: "), 1u);
  EXPECT_TRUE(log.contains("[FIX] Sent Logout to ORLEQ Market Data Feed: SeqNum=2"));
  EXPECT_EQ(status(), "DISCONNECTED");
}

TEST_F(Reader, SilenceIsNotAnError) {
  start();
  logon();
  // Several read deadlines pass (100 ms each here) without data.
  EXPECT_FALSE(log.waitFor("[FIX] Read error", 350ms));
  // A message handled after the silence shows that an expired read deadline does not end the
  // reader.
  conn->send(fromPeer("0"));
  EXPECT_TRUE(log.waitFor("[FIX] Received Heartbeat from"));
  EXPECT_EQ(status(), "LOGGED_IN");
}

TEST_F(Reader, AnUnfinishedMessageCannotGrowMemoryWithoutBound) {
  start();
  logon();
  // The literals are split after each \x01 because a hex escape takes in all hex digits that
  // follow: "\x019" would be the single byte 0x19.
  std::string junk =
      "8=FIX.4.4\x01"
      "9=5\x01"
      "58=";
  // No SOH or CheckSum field follows, so the message never completes and must be carried until it
  // passes the limit.
  junk += std::string(Session::kMaxCarriedBytes + 4096, 'x');
  ASSERT_TRUE(conn->send(junk));
  ASSERT_TRUE(log.waitFor("[FIX] Dropping ")) << log.dump().substr(0, 2000);
  // A TestRequest is used because its answer proves that the reader finds message starts again
  // after the drop, on the same connection.
  conn->send(fromPeer("1", "112=alive|"));
  EXPECT_TRUE(expectFromGateway("0"));
  EXPECT_EQ(status(), "LOGGED_IN");
}

}  // namespace
}  // namespace fix::test
