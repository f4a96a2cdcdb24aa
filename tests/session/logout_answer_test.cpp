// Disconnect and the counterparty's answering Logout: read through the reader and counted, so
// that the next logon starts without a gap; waited for a while at most; and not waited for at
// all when the counterparty has logged out or the connection has failed.
#include <future>

#include "session_fixture.hpp"

namespace fix::test {
namespace {

using namespace std::chrono_literals;

class LogoutAnswer : public ScriptedSession {
 protected:
  // Timings whose wait for the answer is `wait`, and heartbeats every `heartbeat`.
  static Timings withWait(std::chrono::milliseconds wait,
                          std::chrono::milliseconds heartbeat = 1h) {
    Timings t = quietTimings();
    t.logoutAnswer = wait;
    t.heartbeatInterval = heartbeat;
    return t;
  }
  // Disconnect on a thread of its own: it waits for what the peer does next.
  std::future<Error> disconnectLater() {
    return std::async(std::launch::async, [this] { return gw->Disconnect("ORLEQ2"); });
  }
  // A Disconnect that comes back at once, not at the end of a long wait.
  static bool returnsSoon(std::future<Error>& disconnect) {
    return disconnect.wait_for(10s) == std::future_status::ready && !disconnect.get();
  }
};

TEST_F(LogoutAnswer, TheAnswerIsReadAndCountedBeforeTheClose) {
  start({}, withWait(30s));
  logon();
  auto disconnect = disconnectLater();
  auto logout = conn->readMessage();
  ASSERT_TRUE(logout);
  ASSERT_EQ(extractTag(*logout, "35"), "5");
  conn->send(fromPeer("5", "58=Bye|"));
  ASSERT_TRUE(returnsSoon(disconnect)) << log.dump();
  EXPECT_TRUE(conn->waitClosed());
  EXPECT_EQ(status(), "DISCONNECTED");
  EXPECT_EQ(info().InSeqNum, 2);
  EXPECT_EQ(readFile(dir.file("ORLEQ2.seqnums")), "2:2");
  EXPECT_TRUE(log.contains("[FIX] Received Logout from ORLEQ Market Data Feed: Bye"));
  EXPECT_FALSE(log.contains("[FIX] No Logout answer")) << log.dump();
  // Answered once: the counterparty's Logout was the answer, not a Logout to answer.
  EXPECT_EQ(log.count("[FIX] Sent Logout to"), 1u) << log.dump();

  // The next logon starts where the numbers are: no gap, so no ResendRequest.
  peerSeq = 2;
  std::string sent = logon();
  EXPECT_EQ(extractTag(sent, "34"), "3");
  EXPECT_EQ(info().InSeqNum, 3);
  EXPECT_FALSE(log.contains("ResendRequest")) << log.dump();
}

// A counterparty that does not answer is given the wait and no more; nothing else goes out on
// the connection meanwhile, heartbeats included.
TEST_F(LogoutAnswer, ACounterpartyThatDoesNotAnswerIsClosedAfterTheWait) {
  start({}, withWait(300ms, 20ms));
  logon();
  ASSERT_TRUE(expectFromGateway("0"));  // heartbeats flow
  auto disconnect = disconnectLater();
  ASSERT_TRUE(expectFromGateway("5"));
  EXPECT_FALSE(conn->readMessage(5s)) << "nothing follows the Logout but the close";
  ASSERT_TRUE(returnsSoon(disconnect));
  EXPECT_TRUE(log.contains(
      "[FIX] No Logout answer from ORLEQ Market Data Feed within 300ms; closing the connection"))
      << log.dump();
  EXPECT_FALSE(log.contains("[FIX] Heartbeat failed")) << log.dump();
  EXPECT_EQ(status(), "DISCONNECTED");
  EXPECT_EQ(info().InSeqNum, 1);
}

// A connection that fails during the wait, and a Logout from the counterparty, close at once:
// with a wait of half a minute, the Disconnect and the status come back long before.
TEST_F(LogoutAnswer, AFailedReadOrTheCounterpartysLogoutClosesAtOnce) {
  start({}, withWait(30s));
  logon();
  auto disconnect = disconnectLater();
  ASSERT_TRUE(expectFromGateway("5"));
  conn->close();
  ASSERT_TRUE(returnsSoon(disconnect)) << log.dump();
  EXPECT_EQ(status(), "DISCONNECTED");
  EXPECT_FALSE(log.contains("[FIX] Read error")) << log.dump();

  peerSeq = 1;
  logon();
  conn->send(fromPeer("5", "58=Closing|"));
  auto answer = expectFromGateway("5");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(conn->waitClosed(10s));
  EXPECT_TRUE(waitStatus("DISCONNECTED", 10s));
  EXPECT_EQ(info().InSeqNum, 3);
}

}  // namespace
}  // namespace fix::test
