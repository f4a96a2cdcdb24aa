// A hostile or broken provider on a live session: the connection reset under a half-read
// message or a half-written resend answer, a flood that never completes a message, and an
// execution report queue nobody drains.
#include "fault_support.hpp"

namespace fix::test {
namespace {

using PeerReset = FaultSession;
using Flood = FaultSession;
using StalledQueue = FaultSession;

constexpr const char* kName = "ORLEQ Market Data Feed";

// Wherever the reset cuts the message, the half that arrived is never processed, the session
// ends with the read error and DISCONNECTED, and the next connection starts clean.
TEST_F(PeerReset, InTheMiddleOfAMessage) {
  start();
  const std::string probe = "112=half-" + std::string(40, 'x') + "|";
  struct Cut {
    const char* where;
    size_t (*at)(const std::string& msg);
  };
  const Cut cuts[] = {
      {"inside a field", [](const std::string& m) { return m.find("half-") + 3; }},
      {"right after an SOH",
       [](const std::string& m) {
         return m.find(
                    "\x01"
                    "112=") +
                1;
       }},
      {"inside the CheckSum field", [](const std::string& m) { return m.size() - 2; }},
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.where);
    const size_t readErrors = log.count("[FIX] Read error for ORLEQ Market Data Feed: ");
    logon();
    const std::string msg = fromPeer("1", probe);
    ASSERT_TRUE(conn->send(msg.substr(0, cut.at(msg))));
    conn->reset();

    ASSERT_TRUE(log.waitFor("[FIX] Read error for ORLEQ Market Data Feed: ", 5s, readErrors + 1))
        << log.dump();
    ASSERT_TRUE(waitStatus("DISCONNECTED")) << log.dump();
    EXPECT_FALSE(log.contains("TestReqID=half-"));
    --peerSeq;  // the cut message never counted
  }
  EXPECT_EQ(log.count("connection reset by peer"), std::size(cuts)) << log.dump();
  EXPECT_EQ(log.count(std::string("[FIX] Disconnected from ") + kName), std::size(cuts));

  // A new connection does not inherit the half message: its first message is read whole.
  logon();
  conn->send(fromPeer("1", "112=after-reset|"));
  auto hb = expectFromGateway("0");
  ASSERT_TRUE(hb) << log.dump();
  EXPECT_EQ(extractTag(*hb, "112"), "after-reset");
  EXPECT_FALSE(log.contains("validation error"));
}

// The reset arrives while the reader is still writing the copies of a long resend answer: the
// answer stops at the first write that fails, without a crash, and the read error ends the
// session.
TEST_F(PeerReset, InTheMiddleOfAResendAnswer) {
  start();
  logonWithSmallPeerBuffer();
  // Many stored application messages of the longest symbol a subscription takes: the answer
  // (about 700 KB) is far bigger than both socket buffers.
  const std::string symbol(64, 'S');
  constexpr int kRequests = 3000;
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_FALSE(gw->SubscribeMarketData("ORLEQ2", symbol).err);
    ASSERT_TRUE(conn->readMessage());
  }
  const int64_t last = info().OutSeqNum;

  conn->send(fromPeer("2", "7=2|16=0|"));
  auto first = expectFromGateway("V");
  ASSERT_TRUE(first) << log.dump();
  EXPECT_TRUE(containsTag(*first, "43", "Y"));
  const size_t resentBeforeReset = log.count("[FIX] Resent message ");
  conn->reset();

  ASSERT_TRUE(log.waitFor(std::string("[FIX] Disconnected from ") + kName, 10s)) << log.dump();
  EXPECT_LT(resentBeforeReset, static_cast<size_t>(kRequests)) << "the answer was not cut";
  EXPECT_FALSE(log.contains(fmt::format("[FIX] Resent message {} to {}", last, kName)));
  EXPECT_TRUE(log.contains(std::string("[FIX] Stopped answering ResendRequest from ") + kName));
  EXPECT_TRUE(log.contains("[FIX] Read error for ORLEQ Market Data Feed: ")) << log.dump();
  EXPECT_EQ(status(), "DISCONNECTED");
  EXPECT_EQ(info().OutSeqNum, last + 1);  // only the Logout took a number
}

// Under ThreadSanitizer every byte the reader scans costs many times more; there the flood is
// kept to a dozen times the carried bound, which still drops the carried text over and over.
#if defined(__SANITIZE_THREAD__)
constexpr int kFloodMegabytes = 12;
#else
constexpr int kFloodMegabytes = 100;
#endif

// A peer that sends 100 MB without ever completing a message costs bounded memory: the carried
// text is dropped with a line each time it passes the bound, and the session goes on.
TEST_F(Flood, HundredMegabytesThatNeverCompleteAMessage) {
  struct Junk {
    const char* what;
    std::string chunk;
  };
  std::string fields;
  while (fields.size() < (1u << 20)) fields += "58=xxxxxxxxxxxx\x01";
  const Junk kinds[] = {
      {"one endless field", std::string(1u << 20, 'x')},
      {"endless fields without a CheckSum", fields},
  };
  start();
  for (const Junk& junk : kinds) {
    SCOPED_TRACE(junk.what);
    logon();
    const size_t drops = log.count("[FIX] Dropping ");
    const int64_t before = residentKiB();
    int64_t peak = before;
    // A message begins, and its first field never ends or its CheckSum never comes.
    ASSERT_TRUE(conn->send(soh("8=FIX.4.4|9=5|58=")));
    for (int mb = 0; mb < kFloodMegabytes; ++mb) {
      ASSERT_TRUE(conn->send(junk.chunk)) << "after " << mb << " MB";
      peak = std::max(peak, residentKiB());
    }
    conn->send(fromPeer("1", "112=still-here|"));
    auto hb = expectFromGateway("0", 60s);
    ASSERT_TRUE(hb) << log.dump().substr(0, 4000);
    EXPECT_EQ(extractTag(*hb, "112"), "still-here");
    EXPECT_EQ(status(), "LOGGED_IN");
    EXPECT_GE(log.count("[FIX] Dropping "), drops + kFloodMegabytes / 2);
    EXPECT_TRUE(log.contains(fmt::format("bytes of an unfinished message from {}", kName)));
    EXPECT_LT(peak - before, 64 * 1024) << "resident memory grew by " << (peak - before) << " KiB";
    ASSERT_FALSE(gw->Disconnect("ORLEQ2"));
  }
}

std::string executionReport(int i) {
  return fmt::format("37=ORD{}|150=0|55=XAUUSD|54=1|31=2345.5|32=1|", i);
}

// With nobody draining it the execution report queue fills, and the reader stops reading there
// (the session stays up); once a consumer drains it every report arrives, in order, and the
// messages queued behind them are processed.
TEST_F(StalledQueue, ResumesWithoutLossOnceDrained) {
  start();
  logon();
  auto& reports = gw->GetExecutionReports();
  const int total = static_cast<int>(reports.capacity()) + 50;
  std::string burst;
  for (int i = 1; i <= total; ++i) burst += fromPeer("8", executionReport(i));
  burst += fromPeer("1", "112=after-stall|");
  // Sent from a task of its own: the gateway stops reading part way through.
  std::jthread sender([&] { EXPECT_TRUE(conn->send(burst)); });

  // The report that finds the queue full is logged, then its reader waits. The lines of a read
  // go out before its records are handed on, so the queue fills after the lines are seen.
  ASSERT_TRUE(log.waitFor("[FIX] Execution Report from", 10s, reports.capacity() + 1))
      << log.count("[FIX] Execution Report from") << " reports logged, " << reports.size()
      << " queued: the waiting report must be logged";
  EXPECT_TRUE(eventually([&] { return reports.size() == reports.capacity(); }));
  EXPECT_FALSE(log.waitFor("TestReqID=after-stall", 300ms));
  EXPECT_EQ(status(), "LOGGED_IN");

  for (int i = 1; i <= total; ++i) {
    auto r = reports.takeFor(5s);
    ASSERT_TRUE(r) << "report " << i << " missing";
    EXPECT_EQ(r->OrderID, "ORD" + std::to_string(i));
  }
  auto hb = expectFromGateway("0");
  ASSERT_TRUE(hb) << log.dump().substr(0, 4000);
  EXPECT_EQ(extractTag(*hb, "112"), "after-stall");
  EXPECT_EQ(info().InSeqNum, peerSeq);
  EXPECT_FALSE(log.contains("Sequence error"));
}

// A queue that is never drained does not keep the gateway from going away: the waiting reader is
// released and says what happened to its report.
TEST_F(StalledQueue, GatewayShutdownReleasesTheWaitingReader) {
  start();
  logon();
  const size_t capacity = gw->GetExecutionReports().capacity();
  std::string burst;
  for (size_t i = 1; i <= capacity + 1; ++i)
    burst += fromPeer("8", executionReport(static_cast<int>(i)));
  std::jthread sender([&] { conn->send(burst); });
  ASSERT_TRUE(log.waitFor("[FIX] Execution Report from", 10s, capacity + 1));

  const auto started = std::chrono::steady_clock::now();
  gw.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(
      log.contains(fmt::format("[FIX] Execution report for order ORD{} not queued: "
                               "gateway shutting down",
                               capacity + 1)));
}

}  // namespace
}  // namespace fix::test
