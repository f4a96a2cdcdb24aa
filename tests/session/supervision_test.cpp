// A supervised session (ORLEQ_RECONNECT=true) over fake streams, most of it on a manual clock:
// the growing delay between attempts and its cap, a refused logon, Disconnect and the gateway's
// end during a delay, silence and the TestRequest, subscriptions renewed after a reconnect, a
// trading-day schedule, and the threads after many reconnects.
#include <gtest/gtest.h>

#include "fake_session.hpp"
#include "manual_clock.hpp"
#include "task_counter.hpp"

namespace fix::test {
namespace {

using namespace std::chrono_literals;

WallTime utc(int y, int mo, int d, int h, int mi, int s = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s};
}

std::map<std::string, std::string> supervised(std::map<std::string, std::string> more = {}) {
  more.emplace("ORLEQ_RECONNECT", "true");
  more.emplace("ORLEQ_RECONNECT_INTERVAL", "10ms");
  more.emplace("ORLEQ_RECONNECT_MAX_INTERVAL", "80ms");
  return more;
}

// Heartbeats (and so the watch for silence) far away, so that only the messages a test causes
// are written.
Timings quiet() {
  Timings t = fastTimings();
  t.heartbeatInterval = 1h;
  t.scheduleCheck = 1ms;
  return t;
}

// No jitter, so that the delays in the log are exact.
SessionEnvironment withoutJitter(SessionEnvironment env = {}) {
  env.random = [] { return 0.0; };
  return env;
}

constexpr std::string_view kName = "ORLEQ Market Data Feed";

// A stream on which the provider answers the Logon as given.
std::shared_ptr<FakeStream> answering(FakeSessionGateway& s, std::string_view type,
                                      std::string_view fields) {
  auto stream = std::make_shared<FakeStream>();
  stream->feed(s.fromPeer(type, fields));
  return stream;
}

size_t countSent(const FakeStream& stream, std::string_view type) {
  size_t n = 0;
  for (const auto& w : stream.writes())
    if (bars(w).find("|35=" + std::string(type) + "|") != std::string::npos) ++n;
  return n;
}

// On a manual clock: each delay is the timer the session sets, and the next dial comes only
// once the clock has moved past it.
TEST(Supervision, FailedAttemptsWaitDoublingDelaysUpToTheCap) {
  LogCapture log;
  auto clock = std::make_shared<ManualClock>(utc(2026, 3, 9, 12, 0));
  FakeSessionGateway s(quiet(), supervised(), withoutJitter(onClock(clock)));
  // Every dial fails: the fake dialer has nothing prepared.
  ASSERT_FALSE(s.gateway().Connect("ORLEQ2"));
  const std::string prefix = std::string(kName) + ": fake dialer: no connection prepared; ";
  const struct {
    std::chrono::milliseconds delay;
    std::string line;
  } expected[] = {
      {10ms, "reconnecting in 10ms (attempt 1)"}, {20ms, "reconnecting in 20ms (attempt 2)"},
      {40ms, "reconnecting in 40ms (attempt 3)"}, {80ms, "reconnecting in 80ms (attempt 4)"},
      {80ms, "reconnecting in 80ms (attempt 5)"},
  };
  size_t attempts = 1;
  for (const auto& step : expected) {
    SCOPED_TRACE(step.line);
    ASSERT_TRUE(clock->awaitTimer(step.delay)) << log.dump();
    EXPECT_EQ(s.dialer->targets().size(), attempts);
    EXPECT_EQ(s.info().Supervision->Reconnects, static_cast<int64_t>(attempts));
    EXPECT_TRUE(log.contains(prefix + step.line)) << log.dump();
    clock->advance(step.delay);
    ++attempts;
  }
  ASSERT_TRUE(clock->awaitTimer(80ms));
  EXPECT_FALSE(s.gateway().Disconnect("ORLEQ2"));

  const SessionInfo info = s.info();
  ASSERT_TRUE(info.Supervision.has_value());
  EXPECT_EQ(info.Supervision->Reconnects, 6);
  EXPECT_EQ(s.dialer->targets().size(), 6u);
  EXPECT_EQ(info.Supervision->LastError, "fake dialer: no connection prepared");
  nlohmann::ordered_json j = info;
  auto it = j.end();
  EXPECT_EQ((--it).key(), "lastError");
  EXPECT_EQ((--it).key(), "reconnects");
  EXPECT_EQ((--it).key(), "tradingAccount");
}

TEST(Supervision, RefusedLogonIsTriedAgainAtTheCap) {
  LogCapture log;
  auto clock = std::make_shared<ManualClock>(utc(2026, 3, 9, 12, 0));
  Timings t = quiet();
  t.readDeadline = 1h;
  FakeSessionGateway s(t, supervised(), withoutJitter(onClock(clock)));
  s.dialer->willConnect(answering(s, "5", "58=Invalid username or password|"));
  auto accepted = answering(s, "A", "98=0|108=30|");
  s.dialer->willConnect(accepted);
  ASSERT_FALSE(s.gateway().Connect("ORLEQ2"));
  ASSERT_TRUE(clock->awaitTimer(80ms)) << log.dump();
  EXPECT_TRUE(log.contains(std::string(kName) +
                           ": received Logout: Invalid username or password; reconnecting in 80ms "
                           "(attempt 1)"))
      << log.dump();
  EXPECT_EQ(s.dialer->targets().size(), 1u);
  clock->advance(80ms);
  ASSERT_TRUE(accepted->waitReadsStarted(2)) << log.dump();  // logged on, the reader reading
  EXPECT_EQ(s.info().Status, "LOGGED_IN");
  EXPECT_EQ(s.dialer->targets().size(), 2u);
}

// A Disconnect, or the gateway going away, during a delay of an hour ends supervision at once:
// the session's threads are all gone although the clock never reaches the delay's end.
TEST(Supervision, DisconnectOrDestructionDuringADelayEndsIt) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "gateway destroyed" : "Disconnect");
    LogCapture log;
    TaskCounter tasks;
    auto clock = std::make_shared<ManualClock>(utc(2026, 3, 9, 12, 0));
    SessionEnvironment env = withoutJitter(onClock(clock));
    env.startThread = tasks.starter();
    FakeSessionGateway s(
        quiet(),
        supervised({{"ORLEQ_RECONNECT_INTERVAL", "1h"}, {"ORLEQ_RECONNECT_MAX_INTERVAL", "1h"}}),
        env);
    ASSERT_FALSE(s.gateway().Connect("ORLEQ2"));
    ASSERT_TRUE(clock->awaitTimer(1h)) << log.dump();
    EXPECT_TRUE(log.contains("reconnecting in 3600.0s (attempt 1)")) << log.dump();
    if (destroy) {
      s.gw.reset();
    } else {
      EXPECT_FALSE(s.gateway().Disconnect("ORLEQ2"));
    }
    // The clock has not moved: the delay ended for the Disconnect or the gateway's end alone.
    EXPECT_TRUE(tasks.waitRunning(0));
    EXPECT_EQ(s.dialer->targets().size(), 1u);
    if (destroy) continue;
    // Connect starts supervising again.
    auto again = answering(s, "A", "98=0|108=30|");
    s.dialer->willConnect(again);
    ASSERT_FALSE(s.gateway().Connect("ORLEQ2"));
    ASSERT_TRUE(again->waitReadsStarted(2)) << log.dump();
    EXPECT_EQ(s.info().Status, "LOGGED_IN");
  }
}

// On a manual clock: a heartbeat interval of 100ms, so silence is 120ms without a message.
TEST(Supervision, SilenceBringsATestRequestAndThenANewConnection) {
  LogCapture log;
  Timings t = fastTimings();
  t.heartbeatInterval = 100ms;
  auto clock = std::make_shared<ManualClock>(utc(2026, 3, 9, 12, 0));
  FakeSessionGateway s(t, supervised(), withoutJitter(onClock(clock)));
  auto first = s.logOn();
  ASSERT_TRUE(clock->awaitTimer(100ms));  // the first heartbeat's

  // Silence: a TestRequest (and the heartbeat that came due before it).
  clock->advance(120ms);
  ASSERT_TRUE(first->waitSent("1")) << log.dump();
  EXPECT_TRUE(first->waitSent("0"));
  const auto request = first->writes();
  std::string testReqID;
  for (const auto& w : request)
    if (extractTag(w, "35") == "1") testReqID = std::string(extractTag(w, "112"));
  EXPECT_EQ(testReqID.rfind("TEST_", 0), 0u) << testReqID;

  // An answer keeps the session. It comes with a TestRequest of the peer's, whose answer shows
  // that the reader has taken both in; the next silence brings the next TestRequest rather than
  // the end.
  const std::string answer = s.fromPeer("0", "112=" + testReqID + "|");
  first->feed(answer + s.fromPeer("1", "112=sync|"));
  ASSERT_TRUE(first->waitSent("0", 2));
  clock->advance(120ms);
  ASSERT_TRUE(first->waitSent("1", 2)) << log.dump();
  EXPECT_EQ(s.info().Status, "LOGGED_IN");

  // No answer this time: within an interval the connection ends, with a Logout, and after the
  // first reconnect delay a new one logs on.
  auto second = answering(s, "A", "98=0|108=30|");
  s.dialer->willConnect(second);
  clock->advance(100ms);
  ASSERT_TRUE(first->waitSent("5")) << log.dump();
  ASSERT_TRUE(clock->fire(10ms)) << log.dump();
  ASSERT_TRUE(second->waitReadsStarted(2)) << log.dump();  // logged on, the reader reading
  EXPECT_EQ(s.info().Status, "LOGGED_IN");
  EXPECT_EQ(countSent(*first, "1"), 2u);
  EXPECT_EQ(countSent(*first, "5"), 1u);
  EXPECT_EQ(s.info().Supervision->LastError, "no answer to a TestRequest");
  EXPECT_TRUE(log.contains(
      "[FIX] No answer from ORLEQ Market Data Feed within 100ms of a TestRequest; ending the "
      "connection"))
      << log.dump();
  EXPECT_TRUE(log.contains("[FIX] Reconnected to ORLEQ Market Data Feed (attempt 1)"))
      << log.dump();
  s.answerLogout(second);
}

// A counterparty that trickles its messages a byte at a time is alive only when a message
// completes: bytes that come often but finish nothing within the interval get the TestRequest.
TEST(Supervision, ATricklingCounterpartyIsSentATestRequest) {
  LogCapture log;
  Timings t = fastTimings();
  t.heartbeatInterval = 100ms;
  auto clock = std::make_shared<ManualClock>(utc(2026, 3, 9, 12, 0));
  FakeSessionGateway s(t, supervised(), withoutJitter(onClock(clock)));
  auto stream = s.logOn();
  ASSERT_TRUE(clock->awaitTimer(100ms));  // the first heartbeat's
  // A byte every 5ms: a Heartbeat would take far longer than the 120ms of silence allowed.
  const std::string heartbeat = s.fromPeer("0");
  for (size_t i = 0; i < 30; ++i) {
    stream->feed(std::string(1, heartbeat[i]));
    clock->advance(5ms);
  }
  EXPECT_TRUE(stream->waitSent("1")) << log.dump();
  stream->feed(heartbeat.substr(30));
  s.answerLogout(stream);
}

TEST(Supervision, SubscriptionsAreRenewedOnceEachAfterAReconnect) {
  LogCapture log;
  FakeSessionGateway s(quiet(), supervised(), withoutJitter());
  auto first = s.logOn();
  Result<std::string> gold = s.gateway().SubscribeMarketData("ORLEQ2", "XAUUSD");
  Result<std::string> goldAgain = s.gateway().SubscribeMarketData("ORLEQ2", "XAUUSD");
  Result<std::string> silver = s.gateway().SubscribeMarketData("ORLEQ2", "XAGUSD");
  Result<std::string> unknown = s.gateway().SubscribeMarketData("ORLEQ2", "NOSUCH");
  ASSERT_FALSE(gold.err || goldAgain.err || silver.err || unknown.err);
  // The provider rejects one: it is not asked for again.
  first->feed(s.fromPeer("Y", "262=" + std::string(*unknown.value) + "|281=0|58=Unknown symbol|"));
  ASSERT_TRUE(s.settle());

  auto second = answering(s, "A", "98=0|108=30|");
  s.dialer->willConnect(second);
  first->feed(s.fromPeer("5", "58=maintenance|"));
  // The next connection logged on and reading: its renewals were written before its first read.
  ASSERT_TRUE(second->waitIdle()) << log.dump();
  EXPECT_EQ(s.info().Status, "LOGGED_IN");
  EXPECT_TRUE(log.contains("[FIX] Reconnected to ORLEQ Market Data Feed")) << log.dump();
  EXPECT_EQ(log.count("[FIX] Sent MarketDataRequest to ORLEQ Market Data Feed"), 6u) << log.dump();

  // Records of the new subscription reach the same queue.
  std::string renewedGold;
  for (const auto& w : second->writes()) {
    const std::string b = bars(w);
    if (b.find("|35=V|") != std::string::npos && b.find("|55=XAUUSD|") != std::string::npos)
      renewedGold = extractTag(w, "262");
  }
  ASSERT_FALSE(renewedGold.empty());
  EXPECT_NE(renewedGold, *gold.value);
  second->feed(s.fromPeer(
      "W", "262=" + renewedGold + "|55=XAUUSD|268=2|269=0|270=2650.10|271=5|269=1|270=2650.40|"));
  ASSERT_TRUE(second->waitIdle());
  EXPECT_EQ(s.gateway().GetMarketData().size(), 1u);

  // Every thread gone: nothing more can be written.
  s.gw.reset();
  size_t goldRequests = 0, silverRequests = 0, others = 0;
  for (const auto& w : second->writes()) {
    const std::string b = bars(w);
    if (b.find("|35=V|") == std::string::npos) continue;
    if (b.find("|55=XAUUSD|") != std::string::npos) {
      ++goldRequests;
    } else if (b.find("|55=XAGUSD|") != std::string::npos) {
      ++silverRequests;
    } else {
      ++others;
    }
  }
  EXPECT_EQ(goldRequests, 1u);
  EXPECT_EQ(silverRequests, 1u);
  EXPECT_EQ(others, 0u);
}

// A window of 09:00 to 17:00 New York time on an injected clock, on the day the clocks there
// spring forward: the window opens at 13:00 UTC, not at the 14:00 of the day before. Its first
// logon starts the numbers again; its end logs the session out; a restart in the same window
// does not reset them a second time.
TEST(Supervision, ScheduleWindowOpensAndClosesOnTheZonesClock) {
  LogCapture log;
  auto clock = std::make_shared<ManualClock>(utc(2026, 3, 8, 12, 59, 59));
  const SessionEnvironment env = withoutJitter(onClock(clock));
  Timings t = quiet();
  t.scheduleCheck = 1s;
  // The schedule's checks are the only timers of a second.
  t.readDeadline = 1h;
  t.logoutWriteTimeout = 2s;
  FakeSessionGateway s(t,
                       supervised({{"ORLEQ_SCHEDULE_START", "09:00"},
                                   {"ORLEQ_SCHEDULE_END", "17:00"},
                                   {"ORLEQ_SCHEDULE_TIMEZONE", "America/New_York"},
                                   {"ORLEQ_SCHEDULE_RESET", "true"}}),
                       env);
  s.restartWithNumbers(41, 17);
  auto stream = answering(s, "A", "98=0|108=30|141=Y|");
  s.dialer->willConnect(stream);
  ASSERT_FALSE(s.gateway().Connect("ORLEQ2"));
  // The wall clock is looked at every scheduleCheck until the window opens.
  ASSERT_TRUE(clock->awaitTimer(1s)) << log.dump();
  EXPECT_TRUE(log.contains(
      "[FIX] ORLEQ Market Data Feed is outside its trading window; the next one opens at "
      "2026-03-08T13:00:00Z"))
      << log.dump();
  EXPECT_TRUE(s.dialer->targets().empty());

  clock->set(utc(2026, 3, 8, 13, 0));
  ASSERT_TRUE(stream->waitReadsStarted(2)) << log.dump();  // logged on, the reader reading
  EXPECT_EQ(s.info().Status, "LOGGED_IN");
  const std::string logon = bars(stream->writes().front());
  EXPECT_NE(logon.find("|34=1|"), std::string::npos) << logon;
  EXPECT_NE(logon.find("|141=Y|"), std::string::npos) << logon;
  EXPECT_TRUE(log.contains("[FIX] Sequence numbers reset for ORLEQ2 (new trading window)"));

  // 17:00 New York is 21:00 UTC that day. The window's end logs the session out, and the
  // counterparty answers the Logout.
  ASSERT_TRUE(clock->awaitTimer(1s)) << log.dump();
  s.answerLogout(stream);
  clock->set(utc(2026, 3, 8, 21, 0));
  ASSERT_TRUE(stream->waitSent("5")) << log.dump();
  // Waiting again, outside the window, for the next one.
  ASSERT_TRUE(clock->awaitTimer(1s)) << log.dump();
  EXPECT_TRUE(log.contains("[FIX] Trading window of ORLEQ Market Data Feed closed")) << log.dump();
  EXPECT_TRUE(log.contains("the next one opens at 2026-03-09T13:00:00Z")) << log.dump();
  EXPECT_EQ(countSent(*stream, "5"), 1u);
  EXPECT_EQ(s.info().Status, "DISCONNECTED");

  // Restarts in the next window: the first logon there resets the numbers, a second restart
  // within the same window keeps them.
  s.gw.reset();
  // A restart on these numbers, logged on again: the Logon it sent.
  auto restartAndLogOn = [&](int64_t out, int64_t in) -> std::string {
    s.restartWithNumbers(out, in);
    auto next = answering(s, "A", "98=0|108=30|");
    s.answerLogout(next);  // for the restart that follows
    s.dialer->willConnect(next);
    EXPECT_FALSE(s.gateway().Connect("ORLEQ2"));
    EXPECT_TRUE(next->waitReadsStarted(2)) << log.dump();
    EXPECT_EQ(s.info().Status, "LOGGED_IN");
    return next->writes().empty() ? "" : bars(next->writes().front());
  };
  clock->set(utc(2026, 3, 9, 15, 0));
  EXPECT_NE(restartAndLogOn(5, 3).find("|141=Y|"), std::string::npos);
  const std::string kept = restartAndLogOn(9, 4);
  EXPECT_EQ(kept.find("|141=Y|"), std::string::npos) << kept;
  EXPECT_NE(kept.find("|34=10|"), std::string::npos) << kept;
}

// A thousand losses and reconnects leave the same threads as one: the session's owner, which
// supervises, connects and reads.
TEST(Supervision, AThousandReconnectsLeaveTheThreadsOfOne) {
  LogCapture log;
  TaskCounter tasks;
  SessionEnvironment env = withoutJitter();
  env.startThread = tasks.starter();
  FakeSessionGateway s(
      quiet(),
      supervised({{"ORLEQ_RECONNECT_INTERVAL", "1ms"}, {"ORLEQ_RECONNECT_MAX_INTERVAL", "1ms"}}),
      env);
  // Logged on over `stream` and reading it, with the threads of one session.
  auto aliveOn = [&](const std::shared_ptr<FakeStream>& stream) {
    EXPECT_TRUE(stream->waitIdle(60s)) << log.dump();
    return tasks.running() == 1 && tasks.started() == 1;
  };
  auto first = answering(s, "A", "98=0|108=30|");
  s.dialer->willConnect(first);
  ASSERT_FALSE(s.gateway().Connect("ORLEQ2"));
  ASSERT_TRUE(aliveOn(first));

  // The provider logs out each connection right after its logon, the last one excepted.
  const std::string logout = s.fromPeer("5", "58=bye|");
  constexpr int kCycles = 1000;
  std::shared_ptr<FakeStream> last;
  for (int i = 0; i < kCycles; ++i) {
    last = answering(s, "A", "98=0|108=30|");
    if (i + 1 < kCycles) last->feed(s.fromPeer("5", "58=bye|"));
    s.dialer->willConnect(last);
  }
  first->feed(logout);
  EXPECT_TRUE(aliveOn(last));
  EXPECT_EQ(log.count("[FIX] Logged in to ORLEQ Market Data Feed"),
            static_cast<size_t>(kCycles + 1));
  EXPECT_EQ(s.info().Status, "LOGGED_IN");
  EXPECT_EQ(s.dialer->targets().size(), static_cast<size_t>(kCycles + 1));
}

}  // namespace
}  // namespace fix::test
