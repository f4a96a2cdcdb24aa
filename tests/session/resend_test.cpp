// Gap detection, ResendRequests both ways, and inbound SequenceResets.
#include <atomic>
#include <limits>
#include <optional>
#include <set>
#include <thread>

#include "session/session.hpp"
#include "session_fixture.hpp"
#include "store/sequence_store.hpp"
#include "task_counter.hpp"
#include "wire/sequence_math.hpp"

namespace fix::test {
namespace {

using Resend = ScriptedSession;

TEST(Gap, IsAskedForAndTheMessageAccepted) {
  LogCapture log;
  FakeSessionGateway f(quietTimings());
  f.restartWithNumbers(0, 3);
  f.logOn("98=0|108=30|", 4);
  f.stream->feed(f.fromPeer("0", "", 10));
  ASSERT_TRUE(f.settle());
  const auto sent = f.sentAfterLogon();
  ASSERT_EQ(sent.size(), 1u) << log.dump();
  EXPECT_EQ(extractTag(soh(sent[0]), "35"), "2");
  EXPECT_EQ(extractTag(soh(sent[0]), "7"), "5");
  EXPECT_EQ(extractTag(soh(sent[0]), "16"), "9");
  EXPECT_TRUE(log.contains("[FIX] Sequence gap detected for ORLEQ2: expected 5, got 10"));
  EXPECT_TRUE(
      log.contains("[FIX] Sent ResendRequest to ORLEQ Market Data Feed: SeqNum=2, "
                   "BeginSeqNo=5, EndSeqNo=9"))
      << log.dump();
  EXPECT_EQ(f.info().InSeqNum, 10);

  // The resends are accepted without moving the number; a gap fill does not move it back.
  for (int n = 5; n <= 9; ++n)
    f.stream->feed(f.fromPeer("0", "43=Y|122=20260101-09:00:00.000|", n));
  f.stream->feed(
      peerMessage("35=4|49=ORLEQ|56=ORLEQ2|34=9|43=Y|52=20260101-10:00:00.000|123=Y|36=10|"));
  f.stream->feed(f.fromPeer("1", "112=next|", 11));
  ASSERT_TRUE(f.settle());
  EXPECT_TRUE(containsTag(f.stream->writes().back(), "112", "next"));
  EXPECT_TRUE(log.contains("[FIX] Received resent message 9 (PossDupFlag=Y)"));
  EXPECT_TRUE(log.contains(
      "[FIX] Received SequenceReset from ORLEQ Market Data Feed: NewSeqNo=10, GapFill=true"));
  EXPECT_FALSE(log.contains("[FIX] Sequence error")) << log.dump();
  EXPECT_EQ(f.info().InSeqNum, 11);
}

// A session logged in with `lastAccepted` as its last accepted inbound number, whatever it is: a
// planted sequence file holds it, and the Logon answer carries no number the sequence check
// acts on (0), so it stays.
void logOnWithLastAccepted(FakeSessionGateway& f, int64_t lastAccepted) {
  f.restartWithNumbers(0, lastAccepted);
  f.logOn("98=0|108=30|", 0);
  ASSERT_EQ(f.info().InSeqNum, lastAccepted);
}

// A session logged in whose Logon took `lastSent` as its number.
void logOnWithLastSent(FakeSessionGateway& f, int64_t lastSent) {
  f.restartWithNumbers(lastSent - 1, 0);
  f.logOn();
  ASSERT_EQ(f.info().OutSeqNum, lastSent);
}

struct ResetCase {
  std::string name;
  int64_t inSeqBefore;
  std::string fields;
  int64_t inSeqAfter;
  bool outOfRange;  // a NewSeqNo no message can carry: logged, and nothing changes
};

class InboundSequenceReset : public ::testing::TestWithParam<ResetCase> {};

TEST_P(InboundSequenceReset, MovesTheExpectedNumber) {
  const ResetCase& c = GetParam();
  LogCapture log;
  FakeSessionGateway f(quietTimings());
  logOnWithLastAccepted(f, c.inSeqBefore);
  f.stream->feed(peerMessage("35=4|49=ORLEQ|56=ORLEQ2|34=1|52=20260101-10:00:00.000|" + c.fields));
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(f.info().InSeqNum, c.inSeqAfter);
  EXPECT_FALSE(log.contains("Sequence error"));  // never sequence-checked
  EXPECT_EQ(log.contains("[FIX] Ignoring SequenceReset from ORLEQ Market Data Feed: NewSeqNo "
                         "out of range"),
            c.outOfRange)
      << log.dump();
  StoredNumbers n;
  ASSERT_EQ(readSequenceFile(f.dir.file("ORLEQ2.seqnums"), n), LoadOutcome::kLoaded);
  EXPECT_EQ(n.in, c.inSeqAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, InboundSequenceReset,
    ::testing::Values(ResetCase{"GapFillForward", 10, "123=Y|36=20|", 19, false},
                      ResetCase{"GapFillNeverMovesBack", 25, "123=Y|36=20|", 25, false},
                      ResetCase{"ResetBackwards", 25, "36=5|", 4, false},
                      ResetCase{"GapFillForwardFromZero", 0, "123=Y|36=3|", 2, false},
                      ResetCase{"ResetWithoutNewSeqNo", 25, "", 25, true},
                      ResetCase{"ResetToZero", 25, "36=0|", 25, true},
                      ResetCase{"ResetToTheBottom", 25, "36=-9223372036854775808|", 25, true},
                      ResetCase{"GapFillToTheTop", 25, "123=Y|36=9223372036854775807|", 25, true},
                      ResetCase{"ResetToTheLastSoundNumber", 25, "36=9223372036854775806|",
                                9223372036854775805, false}),
    [](const auto& p) { return p.param.name; });

// Answering the provider's ResendRequest: application messages come back as marked copies,
// session-level ones and unknown numbers as gap fills, each under its own number.
TEST(AnswerResendRequest, CopiesAndGapFills) {
  LogCapture log;
  FakeSessionGateway f(quietTimings());
  // 1: Logon (stored), 2: Heartbeat (stored), 3: MarketDataRequest (stored), 4: Logout (never
  // stored), 5: the Logon of the next connection (stored).
  auto first = f.logOn();
  f.stream->feed(f.fromPeer("1", "112=t|"));
  ASSERT_TRUE(first->waitWrites(2));
  ASSERT_FALSE(f.gateway().SubscribeMarketData("ORLEQ2", "XAUUSD").err);
  ASSERT_FALSE(f.gateway().Disconnect("ORLEQ2"));
  const std::string md = first->writes().at(2);
  ASSERT_EQ(extractTag(md, "35"), "V");
  f.logOn();
  ASSERT_EQ(f.info().OutSeqNum, 5);

  f.stream->feed(f.fromPeer("2", "7=1|16=0|"));
  ASSERT_TRUE(f.settle());
  EXPECT_TRUE(log.contains(
      "[FIX] Sent SequenceReset to ORLEQ Market Data Feed: SeqNum=5, NewSeqNo=6, GapFill=true"))
      << log.dump();
  auto writes = f.stream->writes();
  ASSERT_EQ(writes.size(), 6u);  // the Logon and five answers
  std::vector<std::string> answers(writes.begin() + 1, writes.end());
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
  EXPECT_EQ(extractTag(copy, "262"), extractTag(md, "262"));
  EXPECT_EQ(extractTag(copy, "122"), extractTag(md, "52"));
  EXPECT_NE(bars(copy).find("|52=" + std::string(extractTag(copy, "52")) + "|43=Y|122="),
            std::string::npos);
  EXPECT_EQ(f.info().OutSeqNum, 5);  // answering takes no number
  EXPECT_TRUE(log.contains(
      "[FIX] Received ResendRequest from ORLEQ Market Data Feed: BeginSeqNo=1, EndSeqNo=0"));
  EXPECT_TRUE(log.contains("[FIX] Resent message 3 to ORLEQ Market Data Feed"));
  EXPECT_TRUE(log.contains("[FIX] Message 2 is session-level, sending GapFill"));
  EXPECT_TRUE(log.contains("[FIX] Message 4 not found, sending GapFill"));
  EXPECT_TRUE(log.contains("[FIX] Message 5 is session-level, sending GapFill"));
}

TEST(AnswerResendRequest, RangesAreBounded) {
  constexpr int64_t kTop = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t lastSent;
    std::string fields;
    size_t answers;
    std::string lastNewSeqNo;  // of the last gap fill, when there are answers
  };
  // The last number sent is at most kMaxSeqNum: a session whose stored number has no sound
  // successor cannot log on (SessionsWithoutASoundNextNumber, below).
  const std::vector<Case> cases = {
      {3, "7=5|16=3|", 0, ""},
      {3, "7=2|16=999999999999|", 2, "4"},
      {3, "7=-999999999999|16=1|", 2, "2"},
      {3, "16=2|", 3, "3"},
      // At the top of the range the loop must neither wrap nor fill a number whose NewSeqNo
      // does not fit.
      {kMaxSeqNum, "7=9223372036854775804|16=0|", 3, "9223372036854775807"},
      {kMaxSeqNum, "7=9223372036854775805|16=9223372036854775807|", 2, "9223372036854775807"},
      {kMaxSeqNum, "7=9223372036854775807|16=9223372036854775807|", 0, ""},
      {kMaxSeqNum, "7=9223372036854775807|16=0|", 0, ""},
  };
  static_assert(kMaxSeqNum == kTop - 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    LogCapture log;
    FakeSessionGateway f(quietTimings());
    logOnWithLastSent(f, c.lastSent);
    f.stream->feed(f.fromPeer("2", c.fields));
    ASSERT_TRUE(f.settle());
    auto answers = f.sentAfterLogon();
    ASSERT_EQ(answers.size(), c.answers);
    if (!answers.empty()) {
      EXPECT_EQ(extractTag(soh(answers.back()), "36"), c.lastNewSeqNo);
    }
  }
}

// A planted sequence file whose last number sent has no sound successor (the very top, or
// below 0) leaves the session nothing to number its Logon with: the Logon is refused before a
// byte is written, so a logged-in session never answers from such a number.
TEST(AnswerResendRequest, SessionsWithoutASoundNextNumberDoNotLogOn) {
  for (const int64_t lastSent : {std::numeric_limits<int64_t>::max(), int64_t{-5}}) {
    SCOPED_TRACE(lastSent);
    LogCapture log;
    TaskCounter tasks;
    FakeSessionGateway f(quietTimings(), {}, {.startThread = tasks.starter()});
    f.restartWithNumbers(lastSent, 0);
    auto stream = std::make_shared<FakeStream>();
    f.dialer->willConnect(stream);
    ASSERT_FALSE(f.gateway().Connect("ORLEQ2"));
    ASSERT_TRUE(tasks.waitRunning(0));
    EXPECT_TRUE(
        log.contains("[FIX] Logon failed for ORLEQ Market Data Feed: failed to send logon: "
                     "no outbound sequence number after " +
                     std::to_string(lastSent)))
        << log.dump();
    EXPECT_EQ(f.info().Status, "DISCONNECTED");
    EXPECT_TRUE(stream->writes().empty());
    EXPECT_EQ(f.info().OutSeqNum, lastSent);
  }
}

// A range of billions of numbers (a restart near the top with an empty store) is answered for
// as long as its connection lives, and no longer.
TEST(AnswerResendRequest, AnEndlessAnswerEndsWithItsConnection) {
  LogCapture log;
  TaskCounter tasks;
  FakeSessionGateway f(quietTimings(), {}, SessionEnvironment{.startThread = tasks.starter()});
  logOnWithLastSent(f, kMaxSeqNum);
  ASSERT_TRUE(tasks.waitRunning(1));  // the owner, reading
  f.stream->feed(f.fromPeer("2", "7=1|16=0|"));
  ASSERT_TRUE(f.stream->waitWrites(100));
  EXPECT_FALSE(f.gateway().Disconnect("ORLEQ2"));
  // The reader, which was answering, has returned.
  EXPECT_TRUE(tasks.waitRunning(0));
  EXPECT_TRUE(log.contains("[FIX] Disconnected from ORLEQ Market Data Feed"));
}

TEST(AnswerResendRequest, AFailedWriteEndsTheAnswer) {
  LogCapture log;
  FakeSessionGateway f(quietTimings());
  logOnWithLastSent(f, 1000);
  f.stream->failWrites();
  f.stream->feed(f.fromPeer("2", "7=1|16=0|"));
  ASSERT_TRUE(f.settle());
  EXPECT_TRUE(log.contains(
      "[FIX] Stopped answering ResendRequest from ORLEQ Market Data Feed at 1: write tcp: broken "
      "pipe"))
      << log.dump();
  EXPECT_EQ(log.count("not found, sending GapFill"), 1u) << log.dump();
}

TEST_F(Resend, TheGatewayGoesAwayWhileAnsweringAnEndlessRange) {
  writeFile(dir.file("ORLEQ2.seqnums"), "9223372036854775000:0");
  start();
  logon();
  conn->send(fromPeer("2", "7=1|16=0|"));
  auto fill = expectFromGateway("4");  // the answer is under way
  ASSERT_TRUE(fill) << log.dump();
  EXPECT_EQ(extractTag(*fill, "123"), "Y");
  gw.reset();  // returns although the range has no end in sight
}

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
    LogCapture log;
    TaskCounter tasks;
    FakeSessionGateway f(quietTimings(), {}, SessionEnvironment{.startThread = tasks.starter()});
    logOnWithLastAccepted(f, c.lastAccepted);
    const size_t started = tasks.started();
    f.stream->feed(
        peerMessage("35=0|49=ORLEQ|56=ORLEQ2|34=" + c.received + "|52=20260101-10:00:00.000|"));
    ASSERT_TRUE(f.settle());
    const std::string errorLine = "[FIX] Sequence error for ORLEQ Market Data Feed: ";
    if (c.error.empty()) {
      EXPECT_FALSE(log.contains(errorLine)) << log.dump();
    } else {
      EXPECT_TRUE(log.contains(errorLine + c.error)) << log.dump();
    }
    EXPECT_EQ(f.info().InSeqNum, c.lastAcceptedAfter);
    if (!c.requested) {
      EXPECT_EQ(tasks.started(), started);  // no ResendRequest task
      continue;
    }
    ASSERT_TRUE(f.stream->waitWrites(2));
    const std::string rr = f.stream->writes()[1];
    EXPECT_EQ(extractTag(rr, "7"), std::to_string(c.requested->first));
    EXPECT_EQ(extractTag(rr, "16"), std::to_string(c.requested->last));
  }
}

// ----- the resend work of a session is bounded whatever the peer sends

std::string heartbeatNumbered(int64_t n) {
  return peerMessage("35=0|49=ORLEQ|56=ORLEQ2|34=" + std::to_string(n) +
                     "|52=20260101-10:00:00.000|");
}

// The gaps of one read go out as one ResendRequest, however many the peer makes, sent by the
// session's own thread: the work stays one request per read and no thread is started for it.
TEST(ResendWork, GapsFoundWhileARequestWaitsAreMergedIntoTheNextOne) {
  LogCapture log;
  TaskCounter tasks;
  Timings t = quietTimings();
  t.writeTimeout = std::chrono::minutes(1);  // the held request waits for the test alone
  FakeSessionGateway f(t, {}, SessionEnvironment{.startThread = tasks.starter()});
  f.logOn();  // the peer's Logon took 1
  ASSERT_TRUE(tasks.waitRunning(1));
  const size_t sessionTasks = tasks.started();  // the owner
  f.stream->holdWrites(true);                   // a peer that has stopped reading
  f.stream->feed(heartbeatNumbered(3));
  ASSERT_TRUE(f.stream->waitWritesStarted(2));
  EXPECT_EQ(f.info().OutSeqNum, 2);  // only the request on its way holds a number
  // A thousand messages, each skipping one number, in two reads of five hundred.
  for (const auto& [from, to] : {std::pair<int64_t, int64_t>{5, 1001}, {1003, 2001}}) {
    std::string burst;
    for (int64_t n = from; n <= to; n += 2) burst += heartbeatNumbered(n);
    f.stream->feed(burst);
  }

  f.stream->holdWrites(false);
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(f.info().InSeqNum, 2001);
  auto writes = f.sentAfterLogon();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_NE(writes[0].find("|7=2|16=2|"), std::string::npos) << writes[0];
  EXPECT_NE(writes[1].find("|7=4|16=1000|"), std::string::npos) << writes[1];
  EXPECT_NE(writes[2].find("|7=1002|16=2000|"), std::string::npos) << writes[2];
  EXPECT_EQ(f.info().OutSeqNum, 4);
  EXPECT_EQ(tasks.started(), sessionTasks);
}

// With no thread left to give, a logged-on session carries on: its ResendRequests need none,
// and only a Connect, which needs one for its session, is refused.
TEST(ResendWork, NoThreadIsNeededOnceConnectedAndConnectWithoutOneIsRefused) {
  LogCapture log;
  TaskCounter tasks;
  FakeSessionGateway f(quietTimings(), {}, SessionEnvironment{.startThread = tasks.starter()});
  f.logOn();  // the peer's Logon took 1
  tasks.failStarts(true);
  f.stream->feed(heartbeatNumbered(3));
  ASSERT_TRUE(f.stream->waitWrites(2));
  EXPECT_NE(f.sentAfterLogon().at(0).find("|7=2|16=2|"), std::string::npos);
  EXPECT_EQ(f.info().InSeqNum, 3);
  EXPECT_EQ(f.info().OutSeqNum, 2);

  // Connect cannot start its session's thread: an error, and the session stays DISCONNECTED.
  Error e = f.gateway().Connect("ORLEQ1");
  EXPECT_EQ(e.code(), ErrorCode::kIO);
  EXPECT_NE(e.message().find("cannot start a thread"), std::string::npos) << e.message();
  EXPECT_EQ(f.gateway().GetDetailedStatus().at("ORLEQ1").Status, "DISCONNECTED");
  EXPECT_EQ(f.info().Status, "LOGGED_IN");
  tasks.failStarts(false);
}

// A connection needs no thread beyond the one that connected it: with none left to give once
// the Logon is out, the session still logs on and reads.
TEST(ResendWork, ALoggedOnSessionNeedsNoThreadOfItsConnection) {
  LogCapture log;
  TaskCounter tasks;
  FakeSessionGateway f(quietTimings(), {}, SessionEnvironment{.startThread = tasks.starter()});
  auto stream = std::make_shared<FakeStream>();
  f.dialer->willConnect(stream);
  ASSERT_FALSE(f.gateway().Connect("ORLEQ2"));
  ASSERT_TRUE(stream->waitWrites(1));  // the Logon: the session's thread runs
  tasks.failStarts(true);
  const std::string logonAnswer = f.fromPeer("A", "98=0|108=30|");
  stream->feed(logonAnswer + f.fromPeer("1", "112=alive|"));
  ASSERT_TRUE(stream->waitSent("0"));
  EXPECT_EQ(extractTag(stream->writes().at(1), "112"), "alive") << bars(stream->writes().at(1));
  EXPECT_EQ(f.info().Status, "LOGGED_IN");
  EXPECT_EQ(tasks.started(), 1u);
  tasks.failStarts(false);
}

// Messages that queue for the send lock behind a disconnect take no number: every number taken
// is a message written, whatever the order in which the threads meet.
TEST(ResendWork, NoNumberIsTakenForAMessageThatIsNeverWritten) {
  LogCapture log;
  FakeSessionGateway f(quietTimings());
  f.logOn();
  f.stream->holdWrites(true);
  std::vector<std::thread> senders;
  auto subscribe = [&] { (void)f.gateway().SubscribeMarketData("ORLEQ2", "XAUUSD"); };
  senders.emplace_back(subscribe);
  ASSERT_TRUE(f.stream->waitWritesStarted(2));
  for (int i = 0; i < 4; ++i) senders.emplace_back(subscribe);
  std::thread disconnect([&] { EXPECT_FALSE(f.gateway().Disconnect("ORLEQ2")); });
  f.stream->holdWrites(false);
  disconnect.join();
  for (auto& t : senders) t.join();

  std::set<int64_t> written;
  for (const std::string& w : f.stream->writes())
    written.insert(*parseDecimalInt(extractTag(w, "34")));
  const int64_t last = f.info().OutSeqNum;
  EXPECT_EQ(written.size(), static_cast<size_t>(last));
  EXPECT_EQ(written.empty() ? 0 : *written.rbegin(), last);
  EXPECT_EQ(extractTag(f.stream->writes().back(), "35"), "5");  // the Logout comes last
}

TEST(AddPossDupFlag, MarksAndReframesAStoredHeartbeat) {
  std::string stored =
      buildMessage("FIX.4.4", soh("35=0|49=ORLEQ2|56=ORLEQ|34=7|52=20260101-10:00:00.123|"));
  std::string copy = addPossDupFlag(stored, "20260101-10:00:05.000");
  EXPECT_EQ(validateMessage(copy).message(), "");
  EXPECT_EQ(*parseDecimalInt(extractTag(copy, "9")),
            *parseDecimalInt(extractTag(stored, "9")) + 31);
  EXPECT_EQ(extractTag(copy, "34"), "7");
  EXPECT_EQ(extractTag(copy, "52"), "20260101-10:00:05.000");
  EXPECT_EQ(extractTag(copy, "43"), "Y");
  EXPECT_EQ(extractTag(copy, "122"), "20260101-10:00:00.123");
}

}  // namespace
}  // namespace fix::test
