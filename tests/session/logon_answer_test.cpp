// The Logon answer as real counterparties deliver it: in pieces cut anywhere, with the session's
// first messages behind it, or not at all. And what a program learns of a logon that fails: the
// onConnectFailed callback with its stage and hint, and the last error in the status of every
// session, while an unsupervised session's status JSON keeps its keys.
#include <gtest/gtest.h>

#include <mutex>

#include "manual_clock.hpp"
#include "session/session.hpp"
#include "session_fixture.hpp"
#include "task_counter.hpp"

namespace fix::test {
namespace {

constexpr std::string_view kLoggedIn = "[FIX] Logged in to ORLEQ Market Data Feed";

// Keeps what the application is told of failed connects.
class ConnectFailures final : public EventHandler {
 public:
  void onConnectFailed(const ConnectFailure& failure) override {
    std::lock_guard lock(mu_);
    failures_.push_back(failure);
  }
  std::vector<ConnectFailure> failures() const {
    std::lock_guard lock(mu_);
    return failures_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<ConnectFailure> failures_;
};

// The answer cut in two at every byte, a TestRequest behind it in the second piece: each cut
// logs on once, on the whole answer, and the TestRequest is answered by the reader.
TEST(LogonAnswer, CutAtEveryByteLogsOnAndKeepsWhatFollows) {
  const std::string answer =
      peerMessage("35=A|49=ORLEQ|56=ORLEQ2|34=1|52=20260101-10:00:00.000|98=0|108=30|");
  const std::string behind =
      peerMessage("35=1|49=ORLEQ|56=ORLEQ2|34=2|52=20260101-10:00:00.000|112=early|");
  for (size_t cut = 1; cut < answer.size(); ++cut) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
    LogCapture log;
    FakeSessionGateway f(quietTimings());
    auto stream = std::make_shared<FakeStream>();
    stream->feed(answer.substr(0, cut));  // each piece comes in a read of its own
    stream->feed(answer.substr(cut) + behind);
    f.dialer->willConnect(stream);
    ASSERT_FALSE(f.gateway().Connect("ORLEQ2"));
    ASSERT_TRUE(stream->waitIdle()) << log.dump();  // both pieces taken and handled
    EXPECT_EQ(f.info().Status, "LOGGED_IN");
    EXPECT_TRUE(log.contains(kLoggedIn)) << log.dump();
    ASSERT_EQ(stream->writes().size(), 2u) << log.dump();
    EXPECT_TRUE(containsTag(stream->writes()[1], "112", "early")) << bars(stream->writes()[1]);
    EXPECT_EQ(f.info().InSeqNum, 2) << log.dump();
    EXPECT_TRUE(log.contains("[FIX] Received from ORLEQ Market Data Feed: " + bars(answer)));
    EXPECT_FALSE(log.contains("validation error")) << log.dump();
    EXPECT_FALSE(log.contains("Sequence error")) << log.dump();
    EXPECT_FALSE(log.contains("Logon failed")) << log.dump();
  }
}

// Stray bytes before the answer are passed over, as the reader passes them over; a piece that
// never ends fails within the logon deadline, and one that grows without end fails at the
// reader's limit for an unfinished message.
TEST(LogonAnswer, StrayBytesAndUnfinishedAnswers) {
  const std::string answer =
      peerMessage("35=A|49=ORLEQ|56=ORLEQ2|34=1|52=20260101-10:00:00.000|98=0|108=30|");
  {
    LogCapture log;
    FakeSessionGateway f(quietTimings());
    auto stream = std::make_shared<FakeStream>();
    stream->feed("\r\nnoise");
    stream->feed(
        "8=FIX.4.4\x01"
        "9=5\x01"
        "garbage" +
        answer.substr(0, 20));
    stream->feed(answer.substr(20));
    f.dialer->willConnect(stream);
    ASSERT_FALSE(f.gateway().Connect("ORLEQ2"));
    ASSERT_TRUE(stream->waitIdle()) << log.dump();
    EXPECT_EQ(f.info().Status, "LOGGED_IN");
    EXPECT_TRUE(log.contains(kLoggedIn)) << log.dump();
  }
  const Timings t = quietTimings();
  const std::string unfinished = answer.substr(0, answer.size() - 4);
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // how it begins
  };
  const Case cases[] = {
      {"never ends", unfinished, "failed to read logon response: i/o timeout"},
      {"grows without end", unfinished + std::string(fix::Session::kMaxCarriedBytes + 1, 'x'),
       "failed to read logon response: no whole message in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    TaskCounter tasks;
    auto clock = std::make_shared<ManualClock>();
    auto handler = std::make_shared<ConnectFailures>();
    FakeSessionGateway f(t, {}, onClock(clock, {.startThread = tasks.starter()}), handler);
    auto stream = std::make_shared<FakeStream>();
    stream->feed(c.bytes);
    f.dialer->willConnect(stream);
    ASSERT_FALSE(f.gateway().Connect("ORLEQ2"));
    // The piece that never ends waits out the logon deadline; the other fails at once.
    if (c.bytes == unfinished) {
      // The Logon written and its answer awaited: the deadline fired is the read's.
      ASSERT_TRUE(stream->waitIdle());
      ASSERT_TRUE(clock->fire(t.logonAnswer)) << log.dump();
    }
    ASSERT_TRUE(tasks.waitRunning(0)) << log.dump();
    ASSERT_EQ(handler->failures().size(), 1u) << log.dump();
    EXPECT_EQ(handler->failures().front().Message.rfind(c.error, 0), 0u)
        << handler->failures().front().Message;
    EXPECT_EQ(f.info().Status, "DISCONNECTED");
  }
}

// Each way a logon fails reaches the application with its stage, and the status with the
// error; only a close without an answer has a cause worth guessing aloud.
TEST(ConnectFailed, EachLogonFailureWithItsStageAndHint) {
  constexpr std::string_view kHint =
      "The counterparty closed the connection without answering the Logon; check SenderCompID, "
      "TargetCompID and the credentials";
  struct Case {
    const char* name;
    std::string answer;  // type and fields; "close" for a hang-up, "" for silence
    ConnectStage stage;
    std::string error;
    bool hint;
  };
  const Case cases[] = {
      {"wrong password", "5|58=Invalid password|", ConnectStage::kLogonRefused,
       "received Logout: Invalid password", false},
      {"reject", "3|45=1|58=bad|", ConnectStage::kLogonRefused, "received Reject: bad", false},
      {"close", "close", ConnectStage::kNoLogonAnswer,
       "failed to read logon response: use of closed network connection", true},
      {"silence", "", ConnectStage::kNoLogonAnswer, "failed to read logon response: i/o timeout",
       false},
      {"other message", "0|", ConnectStage::kNoLogonAnswer, "unexpected response type: 0", false},
  };
  const Timings t = quietTimings();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    TaskCounter tasks;
    auto clock = std::make_shared<ManualClock>();
    auto handler = std::make_shared<ConnectFailures>();
    FakeSessionGateway f(t, {}, onClock(clock, {.startThread = tasks.starter()}), handler);
    auto stream = std::make_shared<FakeStream>();
    if (!c.answer.empty() && c.answer != "close") {
      const size_t bar = c.answer.find('|');
      stream->feed(f.fromPeer(c.answer.substr(0, bar), c.answer.substr(bar + 1)));
    }
    f.dialer->willConnect(stream);
    ASSERT_FALSE(f.gateway().Connect("ORLEQ2"));
    if (c.answer == "close") {  // once the Logon is out
      ASSERT_TRUE(stream->waitWrites(1));
      stream->close();
    }
    if (c.answer.empty()) {
      // The Logon written and its answer awaited: the deadline fired is the read's.
      ASSERT_TRUE(stream->waitIdle());
      ASSERT_TRUE(clock->fire(t.logonAnswer)) << log.dump();
    }
    ASSERT_TRUE(tasks.waitRunning(0)) << log.dump();
    const std::vector<ConnectFailure> failures = handler->failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].SessionID, "ORLEQ2");
    EXPECT_EQ(toString(failures[0].Stage), toString(c.stage));
    EXPECT_EQ(failures[0].Message, c.error);
    EXPECT_EQ(failures[0].Hint, c.hint ? kHint : "");
    EXPECT_TRUE(log.contains("[FIX] Logon failed for ORLEQ Market Data Feed: " + c.error));
    EXPECT_EQ(log.contains("[FIX] " + std::string(kHint)), c.hint) << log.dump();
    EXPECT_EQ(f.info().Status, "DISCONNECTED");
    EXPECT_EQ(f.info().LastError, c.error);
  }
}

// The dialer's stage and hint reach the application as the dialer gives them.
TEST(ConnectFailed, TheDialersStageAndHint) {
  LogCapture log;
  TaskCounter tasks;
  auto handler = std::make_shared<ConnectFailures>();
  FakeSessionGateway f(quietTimings(), {}, {.startThread = tasks.starter()}, handler);
  f.dialer->willFail(Error::make(ErrorCode::kRefused, "proxy said no").withHint("check it"),
                     ConnectStage::kProxy);
  ASSERT_FALSE(f.gateway().Connect("ORLEQ2"));
  ASSERT_TRUE(tasks.waitRunning(0));
  ASSERT_EQ(handler->failures().size(), 1u);
  const ConnectFailure failure = handler->failures().front();
  EXPECT_EQ(failure.Stage, ConnectStage::kProxy);
  EXPECT_EQ(failure.Message, "proxy said no");
  EXPECT_EQ(failure.Hint, "check it");
  EXPECT_EQ(f.info().Status, "DISCONNECTED");
  EXPECT_EQ(f.info().LastError, "proxy said no");
}

// The last error of an unsupervised session is in its SessionInfo, not in its status JSON,
// whose keys stay those it always had; a supervised session shows it as before.
TEST(ConnectFailed, LastErrorOfEverySessionAndTheJsonKeys) {
  auto keys = [](const SessionInfo& info) {
    nlohmann::ordered_json j = info;
    std::vector<std::string> out;
    for (const auto& item : j.items()) out.push_back(item.key());
    return out;
  };
  const std::vector<std::string> plainKeys = {
      "id",   "name", "status",       "outSeqNum",    "inSeqNum",      "lastHeartbeat",
      "host", "port", "senderCompID", "targetCompID", "tradingAccount"};

  LogCapture log;
  TaskCounter tasks;
  FakeSessionGateway plain(quietTimings(), {}, {.startThread = tasks.starter()});
  auto stream = plain.logOn();
  EXPECT_EQ(plain.info().LastError, "");
  stream->feed(plain.fromPeer("5", "58=Maintenance|"));
  ASSERT_TRUE(tasks.waitRunning(0)) << log.dump();
  EXPECT_EQ(plain.info().Status, "DISCONNECTED");
  EXPECT_EQ(plain.info().LastError, "received Logout: Maintenance");
  EXPECT_EQ(keys(plain.info()), plainKeys);
  // A Disconnect asked for is no error: the last one stays.
  plain.answerLogout(plain.logOn());
  ASSERT_FALSE(plain.gateway().Disconnect("ORLEQ2"));
  EXPECT_EQ(plain.info().LastError, "received Logout: Maintenance");

  // The failed dial's error is kept by the time the session waits to try again.
  auto clock = std::make_shared<ManualClock>();
  SessionEnvironment env = onClock(clock);
  env.random = [] { return 0.0; };  // no jitter: the delay is the interval
  FakeSessionGateway supervised(quietTimings(),
                                {{"ORLEQ_RECONNECT", "true"},
                                 {"ORLEQ_RECONNECT_INTERVAL", "1h"},
                                 {"ORLEQ_RECONNECT_MAX_INTERVAL", "1h"}},
                                env);
  supervised.dialer->willFail(Error::make(ErrorCode::kRefused, "connection refused"));
  ASSERT_FALSE(supervised.gateway().Connect("ORLEQ2"));
  ASSERT_TRUE(clock->awaitTimer(1h)) << log.dump();
  EXPECT_EQ(supervised.info().LastError, "connection refused");
  std::vector<std::string> supervisedKeys = plainKeys;
  supervisedKeys.insert(supervisedKeys.end(), {"reconnects", "lastError"});
  EXPECT_EQ(keys(supervised.info()), supervisedKeys);
  EXPECT_EQ(supervised.info().Supervision->LastError, "connection refused");
}

}  // namespace
}  // namespace fix::test
