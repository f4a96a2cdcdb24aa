// Gap detection, ResendRequests both ways, and inbound SequenceResets.
#include "session_fixture.hpp"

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
  ASSERT_EQ(readSequenceFile(f.dir.file("ORLEQ2.seqnums"), n), LoadOutcome::kLoaded);
  EXPECT_EQ(n.in, GetParam().inSeqAfter);
}

INSTANTIATE_TEST_SUITE_P(Forms, InboundSequenceReset,
                         ::testing::Values(ResetCase{"GapFillForward", 10, "123=Y|36=20|", 19},
                                           ResetCase{"ResetBackwards", 25, "36=5|", 4},
                                           ResetCase{"ResetWithoutNewSeqNo", 25, "", -1},
                                           ResetCase{"GapFillForwardFromZero", 0, "123=Y|36=3|",
                                                     2}),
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

TEST(AnswerResendRequest, RangesAreBounded) {
  struct Case {
    std::string fields;
    size_t answers;
  };
  for (const Case& c : {Case{"7=5|16=3|", 0}, Case{"7=2|16=999999999999|", 2},
                        Case{"7=-999999999999|16=1|", 2}, Case{"16=2|", 3}}) {
    SCOPED_TRACE(c.fields);
    FakeLoggedInSession f;
    f.s.OutSeqNum = 3;
    f.engine.handleResendRequest(
        f.s, peerMessage("35=2|49=ORLEQ|56=ORLEQ2|34=1|52=20260101-10:00:00.000|" + c.fields));
    EXPECT_EQ(f.stream->writes().size(), c.answers);
  }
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
