// A live session with a real counterparty: the QuickFIX test acceptor (tests/peers). Logon,
// heartbeats both ways, test requests, resends in each direction, market data and the other
// application messages, Logout.
#include <algorithm>
#include <filesystem>

#include "session_fixture.hpp"

namespace fix::test {
namespace {

class QuickFixSession : public ::testing::Test {
 protected:
  TempDir dir;
  LogCapture log;
  std::unique_ptr<ChildProcess> peer;
  std::unique_ptr<FIXGateway> gw;
  int port = 0;

  void SetUp() override {
    peer = std::make_unique<ChildProcess>(std::vector<std::string>{
        peerBinary("qf-acceptor"), "--port", "0", "--dict", testDataFile("FIX44.xml")});
    ASSERT_TRUE(peer->waitForLine("READY ")) << "qf-acceptor did not start";
    for (auto& l : peer->lines())
      if (l.rfind("READY ", 0) == 0) port = std::stoi(l.substr(6));
    Timings t = fastTimings();
    t.heartbeatInterval = 150ms;
    gw = NewFIXGateway(mapEnv({{"FIX_STORE_DIR", dir.path()},
                               {"ORLEQ_HOST", "127.0.0.1"},
                               {"ORLEQ_PORT", std::to_string(port)},
                               {"ORLEQ_USE_PROXY", "false"}}),
                       t);
    ASSERT_FALSE(gw->Connect("ORLEQ2"));
    ASSERT_TRUE(peer->waitForLine("LOGON ORLEQ->ORLEQ2")) << log.dump();
    ASSERT_TRUE(waitStatus(*gw, "ORLEQ2", "LOGGED_IN")) << log.dump();
  }

  void TearDown() override {
    gw.reset();
    peer.reset();
  }

  // Sends a command to the acceptor and waits for its acknowledgement.
  void command(const std::string& c) {
    peer->sendLine(c);
    ASSERT_TRUE(peer->waitForLine("OK " + c)) << c;
  }
  size_t peerLines(std::string_view text) {
    size_t n = 0;
    for (auto& l : peer->lines())
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  // The session-level messages of this type the acceptor has taken from us.
  size_t takenFromUs(std::string_view type) {
    const std::string tag = "|35=" + std::string(type) + "|";
    size_t n = 0;
    for (auto& l : peer->lines())
      if (l.rfind("ADMIN_IN ", 0) == 0 && l.find(tag) != std::string::npos &&
          l.find("|49=ORLEQ2|") != std::string::npos)
        ++n;
    return n;
  }
  int64_t inSeqNum() { return gw->GetDetailedStatus().at("ORLEQ2").InSeqNum; }
  // The acceptor sends a TestRequest and the test waits until it has our Heartbeat for it: we
  // take messages in order, so everything it sent before has been handled here.
  void inStep(const std::string& id) {
    command("testrequest " + id);
    ASSERT_TRUE(peer->waitForLine("112=" + id + "|")) << log.dump();
  }
};

TEST_F(QuickFixSession, StaysUpThroughHeartbeatsTestRequestsAndResendsBothWays) {
  // Our heartbeats (every 150 ms here) reach it, and it accepts them.
  ASSERT_TRUE(eventually([&] { return takenFromUs("0") >= 2; })) << log.dump();

  const int64_t before = inSeqNum();
  command("heartbeat");
  ASSERT_TRUE(eventually([&] { return inSeqNum() > before; })) << log.dump();

  command("testrequest T-42");
  ASSERT_TRUE(peer->waitForLine("112=T-42|")) << log.dump();

  // A gap on its side: we ask for a resend, it answers with a gap fill, we stay in step.
  // The gap is filled once the store keeps no gap outstanding.
  command("gap 3");
  ASSERT_TRUE(eventually([&] { return takenFromUs("2") == 1; })) << log.dump();
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(dir.file("ORLEQ2.gaps")); }))
      << log.dump();
  EXPECT_TRUE(log.contains("[FIX] Sequence gap detected for ORLEQ2")) << log.dump();
  EXPECT_TRUE(log.contains("[FIX] Received SequenceReset from ORLEQ Market Data Feed"))
      << log.dump();

  // A gap on our side: it asks us for a resend; we answer with a copy of the
  // MarketDataRequest and gap fills for the session-level messages.
  Result<std::string> md = gw->SubscribeMarketData("ORLEQ2", "XAUUSD");
  ASSERT_FALSE(md.err) << md.err.message();
  ASSERT_TRUE(peer->waitForLine("APP_IN 8=FIX.4.4"));
  command("expect-lower 3");
  ASSERT_TRUE(eventually([&] { return takenFromUs("4") >= 1; })) << log.dump();

  // Still in sync afterwards: a test request is answered and nobody logged out.
  inStep("after-resend");
  EXPECT_TRUE(log.contains("[FIX] Received ResendRequest from ORLEQ Market Data Feed"))
      << log.dump();
  EXPECT_TRUE(log.contains("[FIX] Sent SequenceReset to ORLEQ Market Data Feed")) << log.dump();
  EXPECT_FALSE(log.contains("[FIX] Sequence error")) << log.dump();
  EXPECT_FALSE(log.contains("[FIX] Received Logout"));
  EXPECT_FALSE(log.contains("[FIX] Received Reject")) << log.dump();
  EXPECT_EQ(peerLines("LOGOUT"), 0u);
  EXPECT_EQ(gw->GetDetailedStatus().at("ORLEQ2").Status, "LOGGED_IN");

  ASSERT_FALSE(gw->Disconnect("ORLEQ2"));
  EXPECT_TRUE(peer->waitForLine("LOGOUT ORLEQ->ORLEQ2"));
}

TEST_F(QuickFixSession, ApplicationMessagesBecomeRecords) {
  Result<std::string> md = gw->SubscribeMarketData("ORLEQ2", "XAUUSD");
  ASSERT_FALSE(md.err) << md.err.message();
  auto quote = gw->GetMarketData().takeFor(5s);
  ASSERT_TRUE(quote) << log.dump();
  EXPECT_EQ(quote->Symbol, "XAUUSD");
  EXPECT_EQ(quote->MDReqID, md.value);
  EXPECT_DOUBLE_EQ(quote->Bid, 2650.10);
  EXPECT_DOUBLE_EQ(quote->Ask, 2650.40);
  EXPECT_DOUBLE_EQ(quote->BidSize, 5);
  EXPECT_DOUBLE_EQ(quote->AskSize, 3);
  EXPECT_EQ(quote->SessionID, "ORLEQ2");

  Result<std::string> bad = gw->SubscribeMarketData("ORLEQ2", "REJECTME");
  ASSERT_FALSE(bad.err);
  auto reject = gw->GetMarketDataRejects().takeFor(5s);
  ASSERT_TRUE(reject);
  EXPECT_EQ(reject->MDReqID, bad.value);
  EXPECT_EQ(reject->Reason, "0");
  EXPECT_EQ(reject->Text, "Unknown symbol: REJECTME");

  command("exec");
  auto exec = gw->GetExecutionReports().takeFor(5s);
  ASSERT_TRUE(exec);
  EXPECT_EQ(exec->OrderID, "ORD1");
  EXPECT_EQ(exec->ExecType, "FILLED");
  EXPECT_EQ(exec->Side, "1");
  EXPECT_DOUBLE_EQ(exec->Volume, 1.5);
  EXPECT_DOUBLE_EQ(exec->Price, 2650.25);
  // An order this gateway never sent (another system's, on the same account): a record with
  // the order's fields, and no order status, since it is none of ours.
  EXPECT_EQ(exec->SessionID, "ORLEQ2");
  EXPECT_EQ(exec->OrdStatus, "2");
  EXPECT_DOUBLE_EQ(exec->CumQty, 1.5);
  EXPECT_DOUBLE_EQ(exec->AvgPx, 2650.25);
  EXPECT_FALSE(gw->GetOrderStatuses().tryTake());
  EXPECT_TRUE(gw->GetOrders("ORLEQ2").empty());

  command("position");
  auto pos = gw->GetPositions().takeFor(5s);
  ASSERT_TRUE(pos);
  EXPECT_EQ(pos->Symbol, "XAUUSD");
  EXPECT_EQ(pos->Side, "BUY");
  EXPECT_DOUBLE_EQ(pos->Volume, 3);
  EXPECT_DOUBLE_EQ(pos->EntryPrice, 2650.5);
  EXPECT_EQ(pos->PosReqID, "PREQ1");

  command("trade");
  auto trade = gw->GetTrades().takeFor(5s);
  ASSERT_TRUE(trade);
  EXPECT_EQ(trade->TradeID, "TRADE1");
  EXPECT_EQ(trade->Side, "SELL");
  EXPECT_DOUBLE_EQ(trade->Volume, 2);
  EXPECT_DOUBLE_EQ(trade->Price, 2651.75);
  EXPECT_FALSE(log.contains("[FIX] Sequence error")) << log.dump();
}

// The acceptor is further on than 1 in both directions; a gateway that resets its numbers is
// still let in, because its Logon says so (141=Y).
TEST_F(QuickFixSession, AResetLogonIsAcceptedFromANonFreshState) {
  const int64_t before = inSeqNum();
  command("heartbeat");
  ASSERT_TRUE(eventually([&] { return inSeqNum() > before; })) << log.dump();
  ASSERT_TRUE(eventually([&] { return takenFromUs("0") >= 2; })) << log.dump();
  ASSERT_FALSE(gw->Disconnect("ORLEQ2"));
  ASSERT_GT(gw->GetDetailedStatus().at("ORLEQ2").OutSeqNum, 2);
  gw.reset();

  gw = NewFIXGateway(mapEnv({{"FIX_STORE_DIR", dir.path()},
                             {"ORLEQ_HOST", "127.0.0.1"},
                             {"ORLEQ_PORT", std::to_string(port)},
                             {"ORLEQ_USE_PROXY", "false"},
                             {"FIX_RESET_SEQ", "true"}}),
                     fastTimings());
  ASSERT_FALSE(gw->Connect("ORLEQ2"));
  ASSERT_TRUE(eventually([&] { return peerLines("LOGON ORLEQ->ORLEQ2") >= 2; }));
  ASSERT_TRUE(waitStatus(*gw, "ORLEQ2", "LOGGED_IN")) << log.dump();
  const int64_t afterLogon = inSeqNum();
  command("heartbeat");
  ASSERT_TRUE(eventually([&] { return inSeqNum() > afterLogon; })) << log.dump();
  EXPECT_FALSE(log.contains("too low")) << log.dump();
  EXPECT_EQ(gw->GetDetailedStatus().at("ORLEQ2").Status, "LOGGED_IN");
}

TEST_F(QuickFixSession, ItsLogoutEndsTheSession) {
  command("logout bye now");
  ASSERT_TRUE(waitStatus(*gw, "ORLEQ2", "DISCONNECTED")) << log.dump();
  EXPECT_TRUE(log.contains("[FIX] Received Logout from ORLEQ Market Data Feed: bye now"))
      << log.dump();
  // Its wording is tested here, and it follows the state.
  EXPECT_TRUE(log.waitFor("[FIX] Disconnected from ORLEQ Market Data Feed")) << log.dump();
}

// The counterparty killed mid-stream and started again on the same port and store, three
// times over: a supervised session logs on again within its delays, asks again for its quotes,
// and the numbers on both sides stay in step (no "MsgSeqNum too low" on either side; any gap
// is closed by the usual ResendRequest).
TEST(QuickFixRestarts, SupervisedSessionComesBackAndItsQuotesWithIt) {
  TempDir dir;
  TempDir peerStore;
  LogCapture log;
  auto startPeer = [&](int port) {
    auto p = std::make_unique<ChildProcess>(
        std::vector<std::string>{peerBinary("qf-acceptor"), "--port", std::to_string(port),
                                 "--dict", testDataFile("FIX44.xml"), "--store", peerStore.path()});
    EXPECT_TRUE(p->waitForLine("READY ")) << "qf-acceptor did not start";
    return p;
  };
  auto peer = startPeer(0);
  int port = 0;
  for (auto& l : peer->lines())
    if (l.rfind("READY ", 0) == 0) port = std::stoi(l.substr(6));
  ASSERT_GT(port, 0);

  Timings t = fastTimings();
  t.heartbeatInterval = std::chrono::hours(1);  // only the messages the test causes
  auto gw = NewFIXGateway(mapEnv({{"FIX_STORE_DIR", dir.path()},
                                  {"ORLEQ_HOST", "127.0.0.1"},
                                  {"ORLEQ_PORT", std::to_string(port)},
                                  {"ORLEQ_USE_PROXY", "false"},
                                  {"ORLEQ_RECONNECT", "true"},
                                  {"ORLEQ_RECONNECT_INTERVAL", "20ms"},
                                  {"ORLEQ_RECONNECT_MAX_INTERVAL", "200ms"}}),
                          t);
  ASSERT_FALSE(gw->Connect("ORLEQ2"));
  ASSERT_TRUE(waitStatus(*gw, "ORLEQ2", "LOGGED_IN")) << log.dump();
  Result<std::string> md = gw->SubscribeMarketData("ORLEQ2", "XAUUSD");
  ASSERT_FALSE(md.err) << md.err.message();
  ASSERT_TRUE(gw->GetMarketData().takeFor(5s)) << log.dump();

  constexpr int kRestarts = 3;
  for (int i = 1; i <= kRestarts; ++i) {
    SCOPED_TRACE("restart " + std::to_string(i));
    peer->kill();
    peer = startPeer(port);
    ASSERT_TRUE(peer->waitForLine("LOGON ORLEQ->ORLEQ2")) << log.dump();
    ASSERT_TRUE(eventually([&] {
      return gw->GetDetailedStatus().at("ORLEQ2").Supervision->Reconnects >= i;
    })) << log.dump();
    // The renewed subscription, under a new MDReqID, brings the quotes back to the same queue.
    ASSERT_TRUE(peer->waitForLine("55=XAUUSD|")) << log.dump();
    std::optional<MarketData> quote = gw->GetMarketData().takeFor(5s);
    ASSERT_TRUE(quote) << log.dump();
    EXPECT_NE(quote->MDReqID, *md.value);
    EXPECT_FALSE(log.contains("Resent message 2 to")) << log.dump();
  }

  // In step: what each side expects next is what the other sends next, once the last
  // messages in flight (a resend's answer) have arrived.
  // Asked until they agree, with a bound that only a real disagreement reaches (a loaded
  // machine can hold the last message for a while).
  std::string seqnums, ours;
  const auto giveUp = std::chrono::steady_clock::now() + 20s;
  for (int ask = 1;
       (seqnums.empty() || seqnums != ours) && std::chrono::steady_clock::now() < giveUp; ++ask) {
    const std::string command = "seqnums";
    peer->sendLine(command);
    ASSERT_TRUE(peer->waitForLine("OK seqnums", 10s));
    std::vector<std::string> answers;
    for (auto& l : peer->lines())
      if (l.rfind("SEQNUMS ORLEQ->ORLEQ2 ", 0) == 0) answers.push_back(l);
    if (answers.size() < static_cast<size_t>(ask)) continue;
    seqnums = answers.back();
    const SessionInfo info = gw->GetDetailedStatus().at("ORLEQ2");
    ours = "SEQNUMS ORLEQ->ORLEQ2 " + std::to_string(info.InSeqNum + 1) + " " +
           std::to_string(info.OutSeqNum + 1);
    if (seqnums != ours) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(seqnums, ours) << log.dump();
  EXPECT_FALSE(log.contains("MsgSeqNum too low")) << log.dump();
  for (auto& l : peer->lines()) EXPECT_EQ(l.find("MsgSeqNum too low"), std::string::npos) << l;
  EXPECT_GE(gw->GetDetailedStatus().at("ORLEQ2").Supervision->Reconnects, kRestarts);
  gw.reset();
  peer.reset();
}

}  // namespace
}  // namespace fix::test
