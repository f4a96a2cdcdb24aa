// After a restart the journal answers the counterparty's ResendRequests exactly as the same
// process would: marked copies of the orders (with the orders' age rule), gap fills for the
// session's own messages, and nothing from before the last reset of the numbers.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fake_session.hpp"
#include "manual_clock.hpp"
#include "session/session.hpp"
#include "wire/framing.hpp"

namespace fix::test {
namespace {

Timings quietTimings() {
  Timings t = fastTimings();
  t.heartbeatInterval = std::chrono::hours(1);
  return t;
}

NewOrder order(const std::string& clOrdID) {
  NewOrder o;
  o.ClOrdID = clOrdID;
  o.Symbol = "XAUUSD";
  o.OrderQty = 1;
  return o;
}

// The answer to "7=begin|16=0|", one message per number, once the new Logon's number (always a
// gap fill, the last one) is answered.
std::map<int64_t, std::string> askForEverything(FakeSessionGateway& f, int64_t begin = 1) {
  const std::string logonSeq(extractTag(f.stream->writes().at(0), "34"));
  const size_t before = f.stream->writes().size();
  f.stream->feed(f.fromPeer("2", "7=" + std::to_string(begin) + "|16=0|"));
  EXPECT_TRUE(f.settle());
  std::map<int64_t, std::string> answers;
  const auto writes = f.stream->writes();
  EXPECT_GT(writes.size(), before);
  EXPECT_EQ(extractTag(writes.back(), "34"), logonSeq);
  for (size_t i = before; i < writes.size(); ++i)
    answers[parseDecimalInt(extractTag(writes[i], "34")).value_or(0)] = writes[i];
  return answers;
}

TEST(JournalResend, AfterARestartOrdersComeBackAsCopiesAndTheRestAsGapFills) {
  LogCapture log;
  auto clock = std::make_shared<ManualClock>(WallClock::now());
  struct Case {
    const char* label;
    std::chrono::milliseconds age;  // of the orders when they are asked for
    bool copies;
  };
  for (const Case& c : {Case{"fresh orders", std::chrono::seconds(1), true},
                        Case{"orders older than the limit", std::chrono::minutes(2), false}}) {
    SCOPED_TRACE(c.label);
    TempDir store;
    const std::map<std::string, std::string> vars = {{"FIX_STORE_DIR", store.path()},
                                                     {"ORLEQ_ORDER_RESEND_MAX_AGE", "60s"}};
    FakeSessionGateway f(quietTimings(), vars, SessionEnvironment{.clock = clock});
    f.logOn();  // 1
    std::vector<std::string> sent;
    for (const char* id : {"A1", "A2"})
      ASSERT_FALSE(f.gateway().SendOrder("ORLEQ2", order(id)).err);
    ASSERT_FALSE(f.gateway().SubscribeMarketData("ORLEQ2", "XAUUSD").err);  // 4
    ASSERT_TRUE(f.stream->waitWrites(4));
    sent = f.stream->writes();
    const int64_t peerSeq = f.peerSeq;

    f.restart();
    f.peerSeq = peerSeq;
    EXPECT_EQ(f.info().OutSeqNum, 4);
    f.logOn();
    EXPECT_EQ(extractTag(f.stream->writes().at(0), "34"), "5");
    clock->advance(c.age);
    const auto answers = askForEverything(f);
    ASSERT_EQ(answers.size(), 5u) << log.dump();
    EXPECT_EQ(extractTag(answers.at(1), "35"), "4");  // the Logon
    for (int64_t seq : {2, 3}) {
      const std::string& answer = answers.at(seq);
      const std::string& original = sent.at(static_cast<size_t>(seq - 1));
      if (!c.copies) {
        EXPECT_EQ(extractTag(answer, "35"), "4");
        EXPECT_TRUE(log.contains("[FIX] Message " + std::to_string(seq) +
                                 " is an order older than 60.0s, sending GapFill"))
            << log.dump();
        continue;
      }
      // The copy is the order as it went out, marked, its number and time kept.
      EXPECT_EQ(answer, addPossDupFlag(original, extractTag(answer, "52")));
      EXPECT_EQ(extractTag(answer, "122"), extractTag(original, "52"));
    }
    // The MarketDataRequest of an unsupervised session is resent as well.
    EXPECT_EQ(extractTag(answers.at(4), "35"), "V");
    EXPECT_EQ(extractTag(answers.at(4), "43"), "Y");
    EXPECT_EQ(extractTag(answers.at(5), "35"), "4");
    EXPECT_FALSE(log.contains("Message 2 not found"));
    f.gw.reset();
  }
}

// Numbers start again at 1 after a reset: the orders of the earlier numbering stay in the file
// but are never resent as current, and never raise the next number.
TEST(JournalResend, LinesFromBeforeTheLastResetAreHistory) {
  LogCapture log;
  TempDir store;
  {
    FakeSessionGateway first(quietTimings(), {{"FIX_STORE_DIR", store.path()}});
    first.logOn();
    for (const char* id : {"OLD1", "OLD2", "OLD3", "OLD4"})
      ASSERT_FALSE(first.gateway().SendOrder("ORLEQ2", order(id)).err);
  }
  {
    FakeSessionGateway reset(quietTimings(),
                             {{"FIX_STORE_DIR", store.path()}, {"FIX_RESET_SEQ", "true"}});
    reset.logOn();
    EXPECT_EQ(extractTag(reset.stream->writes().at(0), "141"), "Y");
    ASSERT_FALSE(reset.gateway().SendOrder("ORLEQ2", order("NEW2")).err);  // 2
  }
  FakeSessionGateway f(quietTimings(), {{"FIX_STORE_DIR", store.path()}});
  EXPECT_EQ(f.info().OutSeqNum, 2);
  f.peerSeq = f.info().InSeqNum;
  f.logOn();
  EXPECT_EQ(extractTag(f.stream->writes().at(0), "34"), "3");
  const auto answers = askForEverything(f);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(extractTag(answers.at(1), "35"), "4");
  EXPECT_EQ(extractTag(answers.at(2), "11"), "NEW2");
  EXPECT_EQ(extractTag(answers.at(3), "35"), "4");
  for (const auto& [seq, msg] : answers) EXPECT_EQ(msg.find("OLD"), std::string::npos);
}

TEST(JournalResend, ClOrdIDsSentBeforeARestartStayUsed) {
  LogCapture log;
  TempDir store;
  FakeSessionGateway f(quietTimings(), {{"FIX_STORE_DIR", store.path()}});
  f.logOn();
  ASSERT_FALSE(f.gateway().SendOrder("ORLEQ2", order("KEPT1")).err);
  ASSERT_TRUE(f.stream->waitWrites(2));
  const int64_t peerSeq = f.peerSeq;

  f.restart();
  f.peerSeq = peerSeq;
  f.logOn();
  const Result<std::string> again = f.gateway().SendOrder("ORLEQ2", order("KEPT1"));
  ASSERT_TRUE(again.err);
  EXPECT_EQ(again.err.message(), "ClOrdID already used: KEPT1");
  EXPECT_FALSE(f.gateway().SendOrder("ORLEQ2", order("FRESH1")).err);
}

}  // namespace
}  // namespace fix::test
