// Gap detection, ResendRequests both ways, and inbound SequenceResets.
#include "session_fixture.hpp"

#include <atomic>
#include <limits>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "wire/sequence_math.hpp"

namespace fix::test {
namespace {

using Resend = ScriptedSession;

TEST_F(Resend, AGapIsAskedForAndTheMessageAccepted) {
  writeFile(dir.file("ORLEQ2.seqnums"), "0:3");
  start();
  acceptLogon();
  conn->send(fromPeer("A", "98=0|108=30|", 4));
  ASSERT_TRUE(log.waitFor("[FIX] Logged in to"));
  conn->send(fromPeer("0", "", 10));
  auto rr = expectFromGateway("2");
  ASSERT_TRUE(rr) << log.dump();
  EXPECT_EQ(extractTag(*rr, "7"), "5");
  EXPECT_EQ(extractTag(*rr, "16"), "9");
  EXPECT_TRUE(log.waitFor("[FIX] Sequence gap detected for ORLEQ2: expected 5, got 10"));
  ASSERT_TRUE(
      log.waitFor("[FIX] Sent ResendRequest to ORLEQ Market Data Feed: SeqNum=2, "
                  "BeginSeqNo=5, EndSeqNo=9"));
  // The request goes out on a task of its own, so it may be on the wire before the reader
  // has moved the number on.
  EXPECT_TRUE(waitInSeqNum(10)) << session().InSeqNum.load();

  // The resends are accepted without moving the number; a gap fill does not move it back.
  for (int n = 5; n <= 9; ++n) conn->send(fromPeer("0", "43=Y|122=20260101-09:00:00.000|", n));
  conn->send(
      peerMessage("35=4|49=ORLEQ|56=ORLEQ2|34=9|43=Y|52=20260101-10:00:00.000|123=Y|36=10|"));
  conn->send(fromPeer("1", "112=next|", 11));
  ASSERT_TRUE(log.waitFor("TestReqID=next"));
  EXPECT_TRUE(log.contains("[FIX] Received resent message 9 (PossDupFlag=Y)"));
  EXPECT_TRUE(log.contains(
      "[FIX] Received SequenceReset from ORLEQ Market Data Feed: NewSeqNo=10, GapFill=true"));
  EXPECT_FALSE(log.contains("[FIX] Sequence error"));
  EXPECT_EQ(session().InSeqNum.load(), 11);
}

struct ResetCase {
  std::string name;
  int64_t inSeqBefore;
  std::string fields;
  int64_t inSeqAfter;
};

class InboundSequenceReset : public ::testing::TestWithParam<ResetCase> {};

TEST_P(InboundSequenceReset, MovesTheExpectedNumber) {
  LogCapture log;
  FakeLoggedInSession f;
  f.s.InSeqNum = GetParam().inSeqBefore;
  f.engine.processMessage(
      f.s, f.stream,
      peerMessage("35=4|49=ORLEQ|56=ORLEQ2|34=1|52=20260101-10:00:00.000|" + GetParam().fields));
  EXPECT_EQ(f.s.InSeqNum.load(), GetParam().inSeqAfter);
  EXPECT_FALSE(log.contains("Sequence error"));  // never sequence-checked
  StoredNumbers n;
  if (GetParam().inSeqAfter == GetParam().inSeqBefore) {
    // A NewSeqNo that no message can carry is logged and changes nothing.
    EXPECT_TRUE(
        log.contains("[FIX] Ignoring SequenceReset from ORLEQ Market Data Feed: NewSeqNo "
                     "out of range"))
        << log.dump();
    EXPECT_EQ(readSequenceFile(f.dir.file("ORLEQ2.seqnums"), n), LoadOutcome::kMissing);
    return;
  }
  ASSERT_EQ(readSequenceFile(f.dir.file("ORLEQ2.seqnums"), n), LoadOutcome::kLoaded);
  EXPECT_EQ(n.in, GetParam().inSeqAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, InboundSequenceReset,
    ::testing::Values(ResetCase{"GapFillForward", 10, "123=Y|36=20|", 19},
                      ResetCase{"ResetBackwards", 25, "36=5|", 4},
                      ResetCase{"GapFillForwardFromZero", 0, "123=Y|36=3|", 2},
                      ResetCase{"ResetWithoutNewSeqNo", 25, "", 25},
                      ResetCase{"ResetToZero", 25, "36=0|", 25},
                      ResetCase{"ResetToTheBottom", 25, "36=-9223372036854775808|", 25},
                      ResetCase{"GapFillToTheTop", 25, "123=Y|36=9223372036854775807|", 25},
                      ResetCase{"ResetToTheLastSoundNumber", 25, "36=9223372036854775806|",
                                9223372036854775805}),
    [](const auto& p) { return p.param.name; });

TEST(InboundSequenceResetGapFill, NeverMovesBack) {
  FakeLoggedInSession f;
  f.s.InSeqNum = 25;
  f.engine.handleSequenceReset(
      f.s, peerMessage("35=4|49=ORLEQ|56=ORLEQ2|34=1|52=20260101-10:00:00.000|123=Y|36=20|"));
  EXPECT_EQ(f.s.InSeqNum.load(), 25);
}

// Answering the provider's ResendRequest: application messages come back as marked copies,
// session-level ones and unknown numbers as gap fills, each under its own number.
TEST(AnswerResendRequest, CopiesAndGapFills) {
  LogCapture log;
  FakeLoggedInSession f;
  // 1: Logon (stored), 2: Heartbeat (stored), 3: MarketDataRequest (stored), 4: not stored.
  auto sendType = [&](std::string_view type, std::string fields) {
    return f.engine.send(f.s, f.stream, Outgoing{.msgType = type, .ownFields = std::move(fields)});
  };
  sendType("A",
           "98=0\x01"
           "108=30\x01");
  sendType("0", "");
  SendOutcome md = sendType("V",
                            "262=MD_1\x01"
                            "55=XAUUSD\x01");
  f.s.OutSeqNum = 5;  // 4 and 5 were sent before a restart
  size_t before = f.stream->writes().size();

  f.engine.processMessage(
      f.s, f.stream,
      peerMessage("35=2|49=ORLEQ|56=ORLEQ2|34=1|52=20260101-10:00:00.000|7=1|16=0|"));
  auto writes = f.stream->writes();
  ASSERT_EQ(writes.size() - before, 5u);
  std::vector<std::string> answers(writes.begin() + static_cast<long>(before), writes.end());
  for (auto& a : answers) EXPECT_EQ(validateMessage(a).message(), "") << bars(a);
  for (int i : {0, 1, 3, 4}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(extractTag(answers[i], "35"), "4");
    EXPECT_EQ(extractTag(answers[i], "34"), std::to_string(i + 1));
    EXPECT_EQ(extractTag(answers[i], "36"), std::to_string(i + 2));
    EXPECT_EQ(extractTag(answers[i], "123"), "Y");
    EXPECT_EQ(extractTag(answers[i], "43"), "Y");
    EXPECT_EQ(extractTag(answers[i], "122"), extractTag(answers[i], "52"));
  }
  const std::string& copy = answers[2];
  EXPECT_EQ(extractTag(copy, "35"), "V");
  EXPECT_EQ(extractTag(copy, "34"), "3");
  EXPECT_EQ(extractTag(copy, "122"), extractTag(md.message, "52"));
  EXPECT_NE(bars(copy).find("|52=" + std::string(extractTag(copy, "52")) + "|43=Y|122="),
            std::string::npos);
  EXPECT_EQ(f.s.OutSeqNum.load(), 5);  // answering takes no number
  EXPECT_TRUE(log.contains(
      "[FIX] Received ResendRequest from ORLEQ Market Data Feed: BeginSeqNo=1, EndSeqNo=0"));
  EXPECT_TRUE(log.contains("[FIX] Resent message 3 to ORLEQ Market Data Feed"));
  EXPECT_TRUE(log.contains("[FIX] Message 4 not found, sending GapFill"));
  EXPECT_TRUE(log.contains(
      "[FIX] Sent SequenceReset to ORLEQ Market Data Feed: SeqNum=5, NewSeqNo=6, GapFill=true"));
}

std::string resendRequest(std::string_view fields) {
  return peerMessage("35=2|49=ORLEQ|56=ORLEQ2|34=1|52=20260101-10:00:00.000|" +
                     std::string(fields));
}

TEST(AnswerResendRequest, RangesAreBounded) {
  constexpr int64_t kTop = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t lastSent;
    std::string fields;
    size_t answers;
    std::string lastNewSeqNo;  // of the last gap fill, when there are answers
  };
  const std::vector<Case> cases = {
      {3, "7=5|16=3|", 0, ""},
      {3, "7=2|16=999999999999|", 2, "4"},
      {3, "7=-999999999999|16=1|", 2, "2"},
      {3, "16=2|", 3, "3"},
      // At the top of the range the loop must neither wrap nor fill a number whose NewSeqNo
      // does not fit: a last number of the very top (a planted file) is answered to one below.
      {kTop - 1, "7=9223372036854775804|16=0|", 3, "9223372036854775807"},
      {kTop, "7=9223372036854775805|16=0|", 2, "9223372036854775807"},
      {kTop, "7=9223372036854775807|16=9223372036854775807|", 0, ""},
      {-5, "7=1|16=0|", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    FakeLoggedInSession f;
    f.s.OutSeqNum = c.lastSent;
    f.engine.handleResendRequest(f.s, resendRequest(c.fields));
    auto writes = f.stream->writes();
    ASSERT_EQ(writes.size(), c.answers);
    if (!writes.empty()) {
      EXPECT_EQ(extractTag(writes.back(), "36"), c.lastNewSeqNo);
    }
  }
}

// A range of billions of numbers (a restart near the top with an empty store) is answered for
// as long as its connection lives, and no longer.
TEST(AnswerResendRequest, AnEndlessAnswerEndsWithItsConnection) {
  LogCapture log;
  FakeLoggedInSession f;
  f.s.OutSeqNum = kMaxSeqNum;
  std::thread reader([&] { f.engine.handleResendRequest(f.s, resendRequest("7=1|16=0|")); });
  ASSERT_TRUE(f.stream->waitWrites(100));
  EXPECT_FALSE(f.engine.Disconnect("ORLEQ2"));
  reader.join();
  EXPECT_TRUE(log.contains("[FIX] Disconnected from ORLEQ Market Data Feed"));
}

TEST(AnswerResendRequest, AFailedWriteEndsTheAnswer) {
  LogCapture log;
  FakeLoggedInSession f;
  f.s.OutSeqNum = 1000;
  f.stream->failWrites();
  f.engine.handleResendRequest(f.s, resendRequest("7=1|16=0|"));
  EXPECT_EQ(log.count("not found, sending GapFill"), 1u) << log.dump();
  EXPECT_TRUE(log.contains(
      "[FIX] Stopped answering ResendRequest from ORLEQ Market Data Feed at 1: write tcp: broken "
      "pipe"));
}

TEST_F(Resend, TheGatewayGoesAwayWhileAnsweringAnEndlessRange) {
  writeFile(dir.file("ORLEQ2.seqnums"), "9223372036854775000:0");
  start();
  logon();
  conn->send(fromPeer("2", "7=1|16=0|"));
  ASSERT_TRUE(log.waitFor("[FIX] Message 1 not found, sending GapFill"));
  gw.reset();  // returns although the range has no end in sight
}

// ----- the sequence check against numbers a hostile peer or a planted file may hold

TEST(SequenceCheck, NumbersThatCannotBeSoundAreNotActedOn) {
  constexpr int64_t kTop = std::numeric_limits<int64_t>::max();
  constexpr int64_t kBottom = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string name;
    int64_t lastAccepted;
    std::string received;
    std::string error;
    int64_t lastAcceptedAfter;
    std::optional<SeqRange> requested;
  };
  const std::vector<Case> cases = {
      {"top of the range",
       5,
       "9223372036854775807",
       "MsgSeqNum out of range: 9223372036854775807",
       5,
       {}},
      {"bottom of the range",
       5,
       "-9223372036854775808",
       "MsgSeqNum out of range: -9223372036854775808",
       5,
       {}},
      {"zero", 5, "0", "MsgSeqNum out of range: 0", 5, {}},
      {"the last sound number", 5, "9223372036854775806", "", kMaxSeqNum,
       SeqRange{6, kMaxSeqNum - 1}},
      {"a planted last number at the top",
       kTop,
       "1",
       "sequence number too low: expected 9223372036854775807, got 1 (no PossDupFlag)",
       kTop,
       {}},
      {"a planted last number at the bottom", kBottom, "3", "", 3, SeqRange{1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLoggedInSession f;
    f.s.InSeqNum = c.lastAccepted;
    Error e = f.engine.validateAndUpdateInSeq(
        f.s,
        peerMessage("35=0|49=ORLEQ|56=ORLEQ2|34=" + c.received + "|52=20260101-10:00:00.000|"));
    EXPECT_EQ(e.message(), c.error);
    EXPECT_EQ(f.s.InSeqNum.load(), c.lastAcceptedAfter);
    if (!c.requested) {
      std::lock_guard lock(f.s.runtime->resendMu);
      EXPECT_FALSE(f.s.runtime->resendTaskRunning);
      continue;
    }
    ASSERT_TRUE(f.stream->waitWrites(1));
    const std::string rr = f.stream->writes()[0];
    EXPECT_EQ(extractTag(rr, "7"), std::to_string(c.requested->first));
    EXPECT_EQ(extractTag(rr, "16"), std::to_string(c.requested->last));
  }
}

// ----- the resend work of a session is bounded whatever the peer sends

std::string heartbeatNumbered(int64_t n) {
  return peerMessage("35=0|49=ORLEQ|56=ORLEQ2|34=" + std::to_string(n) +
                     "|52=20260101-10:00:00.000|");
}

TEST(ResendWork, GapsFoundWhileARequestWaitsAreMergedIntoTheNextOne) {
  LogCapture log;
  FakeLoggedInSession f;
  f.stream->holdWrites(true);   // a peer that has stopped reading
  std::atomic<int> started{0};  // threads the gateway starts
  f.engine.tasks.setStarter([&](TaskGroup::Body body) {
    ++started;
    return std::jthread(std::move(body));
  });
  f.engine.processMessage(f.s, f.stream, heartbeatNumbered(2));
  ASSERT_TRUE(f.stream->waitWritesStarted(1));
  // A thousand messages, each skipping one number.
  for (int64_t n = 4; n <= 2000; n += 2)
    f.engine.processMessage(f.s, f.stream, heartbeatNumbered(n));
  EXPECT_EQ(f.s.InSeqNum.load(), 2000);
  EXPECT_EQ(f.s.OutSeqNum.load(), 1);  // only the request on its way holds a number
  EXPECT_EQ(started.load(), 1);
  {
    std::lock_guard lock(f.s.runtime->resendMu);
    EXPECT_EQ(f.s.runtime->pendingResend.first, 3);
    EXPECT_EQ(f.s.runtime->pendingResend.last, 1999);
  }

  f.stream->holdWrites(false);
  ASSERT_TRUE(f.stream->waitWrites(2));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(f.s.runtime->resendMu);
    return !f.s.runtime->resendTaskRunning;
  }));
  auto writes = f.stream->writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(bars(writes[0]).find("|7=1|16=1|") != std::string::npos, true) << bars(writes[0]);
  EXPECT_EQ(bars(writes[1]).find("|7=3|16=1999|") != std::string::npos, true) << bars(writes[1]);
  EXPECT_EQ(f.s.OutSeqNum.load(), 2);
  EXPECT_EQ(started.load(), 1);  // the same task sent the merged request
}

TEST(ResendWork, ATaskThatCannotStartIsLoggedAndTheSessionCarriesOn) {
  LogCapture log;
  FakeLoggedInSession f;
  f.engine.tasks.setStarter([](TaskGroup::Body) -> std::jthread {
    throw std::system_error(EAGAIN, std::generic_category(), "no thread for you");
  });
  f.engine.processMessage(f.s, f.stream, heartbeatNumbered(3));
  EXPECT_TRUE(log.contains(
      "[FIX] Cannot start the ResendRequest task for ORLEQ Market Data Feed: cannot start a "
      "thread"))
      << log.dump();
  EXPECT_EQ(f.s.InSeqNum.load(), 3);
  EXPECT_EQ(f.s.OutSeqNum.load(), 0);

  // Connect cannot start its task either: an error, and the session stays DISCONNECTED.
  Error e = f.engine.Connect("ORLEQ1");
  EXPECT_NE(e.message().find("cannot start a thread"), std::string::npos) << e.message();
  EXPECT_EQ(f.engine.detailedStatus().at("ORLEQ1").Status, "DISCONNECTED");

  // Threads again: the gap that could not be asked for joins the next one.
  f.engine.tasks.setStarter({});
  f.engine.processMessage(f.s, f.stream, heartbeatNumbered(5));
  ASSERT_TRUE(f.stream->waitWrites(1));
  EXPECT_NE(bars(f.stream->writes()[0]).find("|7=1|16=4|"), std::string::npos);
}

// Messages that queue for the send lock behind a disconnect take no number: every number taken
// is a message written, whatever the order in which the threads meet.
TEST(ResendWork, NoNumberIsTakenForAMessageThatIsNeverWritten) {
  LogCapture log;
  FakeLoggedInSession f;
  f.stream->holdWrites(true);
  std::vector<std::thread> senders;
  senders.emplace_back([&] { (void)f.engine.sendHeartbeat(f.s, f.stream, {}); });
  ASSERT_TRUE(f.stream->waitWritesStarted(1));
  for (int i = 0; i < 4; ++i)
    senders.emplace_back([&] { (void)f.engine.sendHeartbeat(f.s, f.stream, {}); });
  std::thread disconnect([&] { EXPECT_FALSE(f.engine.Disconnect("ORLEQ2")); });
  f.stream->holdWrites(false);
  disconnect.join();
  for (auto& t : senders) t.join();

  std::set<int64_t> written;
  for (const std::string& w : f.stream->writes())
    written.insert(*parseDecimalInt(extractTag(w, "34")));
  const int64_t last = f.s.OutSeqNum.load();
  EXPECT_EQ(written.size(), static_cast<size_t>(last));
  EXPECT_EQ(written.empty() ? 0 : *written.rbegin(), last);
  EXPECT_EQ(extractTag(f.stream->writes().back(), "35"), "5");  // the Logout comes last
}

TEST(AddPossDupFlag, MarksAndReframesAStoredHeartbeat) {
  std::string stored =
      buildMessage("FIX.4.4", soh("35=0|49=ORLEQ2|56=ORLEQ|34=7|52=20260101-10:00:00.123|"));
  std::string copy = addPossDupFlag(stored);
  EXPECT_EQ(validateMessage(copy).message(), "");
  EXPECT_EQ(*parseDecimalInt(extractTag(copy, "9")),
            *parseDecimalInt(extractTag(stored, "9")) + 31);
  EXPECT_EQ(extractTag(copy, "34"), "7");
  EXPECT_EQ(extractTag(copy, "122"), "20260101-10:00:00.123");
  EXPECT_EQ(extractTag(copy, "52").size(), 21u);
}

}  // namespace
}  // namespace fix::test
