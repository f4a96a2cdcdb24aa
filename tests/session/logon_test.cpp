// Connect and logon against a scripted provider: the Logon's bytes, every answer form, and
// the status transitions.
#include "fake_session.hpp"
#include "manual_clock.hpp"
#include "session_fixture.hpp"
#include "task_counter.hpp"

namespace fix::test {
namespace {

using Logon = ScriptedSession;

TEST_F(Logon, SendsTheLogonAndReachesLoggedIn) {
  start({{"ORLEQ2_PASSWORD", "s3cret"}});
  std::string sent = logon();
  EXPECT_EQ(validateMessage(sent).message(), "");
  EXPECT_EQ(extractTag(sent, "35"), "A");
  EXPECT_EQ(extractTag(sent, "34"), "1");
  EXPECT_EQ(extractTag(sent, "553"), "ORLEQ2");
  EXPECT_EQ(extractTag(sent, "554"), "s3cret");
  // Header order, then 98 and 108, then the credentials.
  std::string b = bars(sent);
  EXPECT_NE(b.find("|35=A|49=ORLEQ2|56=ORLEQ|34=1|52="), std::string::npos) << b;
  EXPECT_NE(b.find("|98=0|108=3600|553=ORLEQ2|554=s3cret|10="), std::string::npos) << b;
  EXPECT_EQ(status(), "LOGGED_IN");
  EXPECT_EQ(info().InSeqNum, 1);
  EXPECT_NE(gw->GetDetailedStatus().at("ORLEQ2").LastHeartbeat, WallTime{});

  // The lines and their order are what is tested here: once a TestRequest behind the answer is
  // answered, the session has written every line of its logon.
  conn->send(fromPeer("1", "112=sync|"));
  ASSERT_TRUE(expectFromGateway("0")) << log.dump();
  auto lines = log.messages();
  std::vector<std::string> expected = {
      "[FIX] Connecting to ORLEQ Market Data Feed at 127.0.0.1:" + std::to_string(peer.port()),
      "[FIX] TCP optimizations applied (NoDelay=true, ReadBuf=128KB, WriteBuf=64KB)",
      "[FIX] TCP connected to ORLEQ Market Data Feed",
      "[FIX] Sending Logon to ORLEQ Market Data Feed: SenderCompID=ORLEQ2, TargetCompID=ORLEQ, "
      "User=ORLEQ2, SeqNum=1, ResetSeqNum=false",
  };
  std::vector<std::string> seen;
  for (auto& l : lines)
    if (l.find("[FIX] No stored") == std::string::npos) seen.push_back(l);
  ASSERT_GE(seen.size(), expected.size() + 2);
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(seen[i], expected[i]);
  EXPECT_EQ(seen[4].rfind("[FIX] Received from ORLEQ Market Data Feed: 8=FIX.4.4|", 0), 0u);
  EXPECT_EQ(seen[5], "[FIX] Logged in to ORLEQ Market Data Feed");
  // The password never reaches a log line or the journal.
  EXPECT_EQ(log.dump().find("s3cret"), std::string::npos);
  EXPECT_EQ(readFile(dir.file("ORLEQ2.msgs")).find("s3cret"), std::string::npos);
}

TEST_F(Logon, LogonWithoutCredentialsEndsWithHeartBtInt) {
  start({{"ORLEQ2_USERNAME", ""}});  // empty means the built-in name
  // acceptLogon() leaves the Logon unanswered, which is enough when the sent text is all that
  // matters.
  std::string sent = acceptLogon();
  EXPECT_EQ(extractTag(sent, "553"), "ORLEQ2");
  EXPECT_EQ(extractTag(sent, "554"), "");
}

// The Logon announces the interval the session's heartbeats keep: its own when it has one, else
// the timings', in whole seconds rounded up, and never 0, which would announce none.
TEST_F(Logon, HeartBtIntIsTheIntervalTheHeartbeatsKeep) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    std::optional<std::chrono::seconds> own;
    std::chrono::milliseconds timings;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the product's timings", std::nullopt, Timings{}.heartbeatInterval, "30"},
      {"the session's own", 45s, 1h, "45"},
      {"part of a second rounds up", std::nullopt, 1500ms, "2"},
      {"under a second announces one", std::nullopt, 150ms, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayConfig config = loadConfig(mapEnv({{"FIX_STORE_DIR", dir.path()},
                                              {"ORLEQ_HOST", "127.0.0.1"},
                                              {"ORLEQ_PORT", std::to_string(peer.port())},
                                              {"ORLEQ_USE_PROXY", "false"}}));
    for (SessionConfig& s : config.sessions) s.HeartbeatInterval = c.own;
    Timings t = quietTimings();
    t.heartbeatInterval = c.timings;
    gw = makeGateway(std::move(config), t, {});
    EXPECT_EQ(extractTag(acceptLogon(), "108"), c.want);
    gw.reset();
  }
}

// Every way a Logon's answer can fail, on a scripted stream and a clock moved by hand: the
// session logs why, ends disconnected, and the number the failed Logon took stays taken.
TEST(LogonFailure, EndsDisconnectedWithTheReason) {
  struct Case {
    std::string name;
    std::string answer;  // the bytes the provider answers with, "" for silence
    std::string error;
  };
  FakeSessionGateway any;  // for the provider's messages only
  const std::vector<Case> cases = {
      {"Logout", any.fromPeer("5", "58=Logon rejected|", 1), "received Logout: Logon rejected"},
      {"LogoutWithoutText", any.fromPeer("5", "", 1), "received Logout: "},
      {"Reject", any.fromPeer("3", "45=1|58=bad|", 1), "received Reject: bad"},
      {"OtherType", any.fromPeer("0", "", 1), "unexpected response type: 0"},
      {"Silence", "", "failed to read logon response: "},
      {"WrongCompIDs",
       peerMessage("35=A|49=SOMEONE|56=ORLEQ2|34=1|52=20260101-10:00:00.000|98=0|108=30|"),
       "logon answer from unexpected CompIDs: 49=SOMEONE, 56=ORLEQ2 (expected 49=ORLEQ, "
       "56=ORLEQ2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    TaskCounter tasks;
    auto clock = std::make_shared<ManualClock>();
    const Timings t = quietTimings();
    FakeSessionGateway f(t, {}, onClock(clock, {.startThread = tasks.starter()}));
    auto stream = std::make_shared<FakeStream>();
    if (!c.answer.empty()) stream->feed(c.answer);
    f.dialer->willConnect(stream);
    ASSERT_FALSE(f.gateway().Connect(FakeSessionGateway::kSession));
    if (c.answer.empty()) {
      // The Logon written and its answer awaited: the deadline fired is the read's.
      ASSERT_TRUE(stream->waitIdle());
      ASSERT_TRUE(clock->fire(t.logonAnswer));
    }
    ASSERT_TRUE(tasks.waitRunning(0)) << log.dump();
    EXPECT_TRUE(log.contains("[FIX] Logon failed for ORLEQ Market Data Feed: " + c.error))
        << log.dump();
    EXPECT_EQ(f.info().Status, "DISCONNECTED");
    EXPECT_EQ(f.info().OutSeqNum, 1);

    auto again = std::make_shared<FakeStream>();
    f.dialer->willConnect(again);
    ASSERT_FALSE(f.gateway().Connect(FakeSessionGateway::kSession));
    ASSERT_TRUE(again->waitWrites(1));
    EXPECT_EQ(extractTag(again->writes().front(), "35"), "A");
    EXPECT_EQ(extractTag(again->writes().front(), "34"), "2");
  }
}

// A configured value holding the field separator would end its field early and smuggle the
// rest in as fields of its own, so the Logon is refused before a byte is sent.
TEST(LogonSettings, ConfiguredValuesWithTheFieldSeparatorAreRefused) {
  const std::pair<std::string, std::string> cases[] = {
      {"ORLEQ2_SENDER_COMP_ID", "SenderCompID"},
      {"ORLEQ_TARGET_COMP_ID", "TargetCompID"},
      {"ORLEQ2_USERNAME", "username"},
      {"ORLEQ2_PASSWORD", "password"},
  };
  for (const auto& [key, what] : cases) {
    SCOPED_TRACE(key);
    LogCapture log;
    TaskCounter tasks;
    FakeSessionGateway f(quietTimings(),
                         {{key, std::string("abc\x01"
                                            "58=smuggled")}},
                         {.startThread = tasks.starter()});
    auto stream = std::make_shared<FakeStream>();
    f.dialer->willConnect(stream);
    ASSERT_FALSE(f.gateway().Connect("ORLEQ2"));
    ASSERT_TRUE(tasks.waitRunning(0));
    EXPECT_TRUE(stream->writes().empty()) << "nothing is sent";
    EXPECT_TRUE(log.contains("[FIX] Logon failed for ORLEQ Market Data Feed: invalid " + what +
                             ": contains the SOH field separator"))
        << log.dump();
    EXPECT_EQ(f.info().Status, "DISCONNECTED");
    EXPECT_EQ(f.info().OutSeqNum, 0);
  }
}

TEST_F(Logon, CounterpartyResetSetsInSeqNumToOne) {
  start();
  logon("98=0|108=30|141=Y|");
  EXPECT_TRUE(log.contains("[FIX] Counterparty also reset sequence numbers"));
  EXPECT_EQ(info().InSeqNum, 1);
}

TEST_F(Logon, ResetFlagStartsEveryLogonAtOne) {
  writeFile(dir.file("ORLEQ2.seqnums"), "57:41");
  start({{"FIX_RESET_SEQ", "true"}});
  for (int round = 0; round < 2; ++round) {
    std::string sent = logon();
    EXPECT_EQ(extractTag(sent, "34"), "1");
    // A counterparty that is further on accepts number 1 only with the flag on the wire.
    EXPECT_NE(bars(sent).find("|108=3600|141=Y|553=ORLEQ2|"), std::string::npos) << bars(sent);
    EXPECT_TRUE(log.contains("[FIX] Sequence numbers reset for ORLEQ2 (ResetSeqNumFlag=Y)"));
    EXPECT_TRUE(log.contains("ResetSeqNum=true"));
    EXPECT_FALSE(gw->Disconnect("ORLEQ2"));
    peerSeq = 0;
  }
}

TEST_F(Logon, StoredNumbersContinue) {
  writeFile(dir.file("ORLEQ2.seqnums"), "5:7");
  start();
  std::string sent = acceptLogon();
  EXPECT_EQ(extractTag(sent, "34"), "6");
  conn->send(fromPeer("A", "98=0|108=30|", 8));
  ASSERT_TRUE(waitStatus("LOGGED_IN"));
  EXPECT_EQ(info().InSeqNum, 8);
  EXPECT_EQ(readFile(dir.file("ORLEQ2.seqnums")), "6:8");
}

TEST_F(Logon, ConnectRefusesWhatIsNotDisconnected) {
  start();
  EXPECT_EQ(gw->Connect("NOPE").message(), "session not found: NOPE");
  EXPECT_FALSE(gw->Connect("ORLEQ2"));
  // The connect task may already have the stream: either status refuses a second Connect.
  EXPECT_EQ(gw->Connect("ORLEQ2").message().rfind("session already CONNECT", 0), 0u);
  conn = peer.accept();
  ASSERT_TRUE(conn->readMessage());  // the Logon is out: the exchange is under way
  EXPECT_EQ(gw->Connect("ORLEQ2").message(), "session already CONNECTED");
  conn->send(fromPeer("A", "98=0|108=30|"));
  ASSERT_TRUE(waitStatus("LOGGED_IN"));
  EXPECT_EQ(gw->Connect("ORLEQ2").message(), "session already LOGGED_IN");
}

TEST_F(Logon, UnreachableEndpointFailsToConnect) {
  ClosedPort closed;
  TaskCounter tasks;
  start({{"ORLEQ_PORT", std::to_string(closed.port())}}, {}, {.startThread = tasks.starter()});
  EXPECT_FALSE(gw->Connect("ORLEQ2"));
  ASSERT_TRUE(tasks.waitRunning(0));  // the attempt is over
  EXPECT_TRUE(log.contains("[FIX] Failed to connect to ORLEQ Market Data Feed: ")) << log.dump();
  EXPECT_EQ(status(), "DISCONNECTED");
}

TEST_F(Logon, MessagesArrivingWithTheAnswerAreNotLost) {
  start();
  acceptLogon();
  // Both messages go out in one send, so the bytes of the TestRequest can arrive in the same read
  // as the answer. If the logon step dropped what it read past the answer, no heartbeat echoing
  // "early" would come.
  conn->send(fromPeer("A", "98=0|108=30|") + fromPeer("1", "112=early|"));
  auto hb = expectFromGateway("0");
  ASSERT_TRUE(hb) << log.dump();
  EXPECT_EQ(extractTag(*hb, "112"), "early");
  EXPECT_EQ(info().InSeqNum, 2);
}

TEST(LogonThroughTheDialer, TheSessionDialsItsEnvironmentsDialer) {
  LogCapture log;
  TaskCounter tasks;
  FakeSessionGateway f(
      quietTimings(),
      {{"ORLEQ_HOST", "127.0.0.1"}, {"ORLEQ_PORT", "4321"}, {"ORLEQ_USE_PROXY", "false"}},
      {.startThread = tasks.starter()});

  // A failed dial is the dialer's to report: the session just ends up disconnected.
  f.dialer->willFail(Error::make(ErrorCode::kRefused, "refused by the test"));
  ASSERT_FALSE(f.gateway().Connect("ORLEQ2"));
  ASSERT_TRUE(tasks.waitRunning(0));  // the connect attempt is over
  EXPECT_EQ(f.dialer->targets().size(), 1u);
  EXPECT_EQ(f.info().Status, "DISCONNECTED");
  EXPECT_FALSE(log.contains("refused by the test"));

  auto stream = f.logOn();
  EXPECT_TRUE(log.contains("[FIX] Logged in to ORLEQ Market Data Feed")) << log.dump();
  ASSERT_FALSE(stream->writes().empty());
  EXPECT_TRUE(containsTag(stream->writes().front(), "35", "A"));

  const std::vector<DialTarget> targets = f.dialer->targets();
  ASSERT_EQ(targets.size(), 2u);
  for (const DialTarget& t : targets) {
    EXPECT_EQ(t.name, "ORLEQ Market Data Feed");
    EXPECT_EQ(t.host, "127.0.0.1");
    EXPECT_EQ(t.port, 4321);
    EXPECT_FALSE(t.useProxy);
  }
}

}  // namespace
}  // namespace fix::test
