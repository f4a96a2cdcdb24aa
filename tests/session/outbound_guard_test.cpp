// A guard on the outbound numbers: the logon starts at the number it gives, every number is
// asked for first and a refused one goes out later under the same number or not at all, and the
// guard can end the connection by itself.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "fake_session.hpp"
#include "session/environment.hpp"
#include "session_fixture.hpp"
#include "task_counter.hpp"

namespace fix::test {
namespace {

// Stands in for a real guard: the test sets the atomics while the gateway may be reading them on
// its own threads, and the mutex covers only the stored callback.
class FakeGuard final : public OutboundGuard {
 public:
  // Records the session's last used number even when it then refuses, so a test can check what the
  // session reported.
  Result<int64_t> firstNumber(int64_t lastUsed) override {
    lastSeen = lastUsed;
    if (refuseLogon) return Error::make(ErrorCode::kState, "not the holder");
    return first.load();
  }
  // The limit is inclusive: with last at 2, number 2 passes and 3 is refused.
  Error admit(int64_t n) override {
    if (n > last.load()) return Error::format(ErrorCode::kState, "number {} not held", n);
    return {};
  }
  // An empty function detaches the guard, and attached() then turns false.
  void attach(std::function<void()> closeNow) override {
    std::lock_guard lock(mu);
    close = std::move(closeNow);
  }
  // The callback runs with the mutex held, so a concurrent attach waits until it has returned. The
  // callback must not call back into this guard, as the mutex is not recursive.
  void closeConnection() {
    std::lock_guard lock(mu);
    if (close) close();
  }
  bool attached() {
    std::lock_guard lock(mu);
    return static_cast<bool>(close);
  }

  // By default numbering starts at 1 and numbers up to 1000 are admitted, so a test sets only the
  // limit it is about.
  std::atomic<int64_t> first{1};
  std::atomic<int64_t> last{1000};
  std::atomic<bool> refuseLogon{false};
  std::atomic<int64_t> lastSeen{-1};
  std::mutex mu;
  std::function<void()> close;
};

struct Guarded {
  explicit Guarded(std::shared_ptr<FakeGuard> g) : guard(std::move(g)) {}
  SessionEnvironment env() {
    SessionEnvironment e;
    // The lambda holds its own shared_ptr, so the environment stays valid after the temporary
    // Guarded it came from is gone. Any other session id gets no guard.
    e.outboundGuards = [g = guard](const std::string& id) -> std::shared_ptr<OutboundGuard> {
      return id == FakeSessionGateway::kSession ? g : nullptr;
    };
    return e;
  }
  std::shared_ptr<FakeGuard> guard;
};

TEST(OutboundGuard, TheLogonStartsAtTheFirstNumberAndTheNumbersBelowAreGapFilled) {
  auto guard = std::make_shared<FakeGuard>();
  guard->first = 21;
  LogCapture log;
  FakeSessionGateway f(quietTimings(), {}, Guarded(guard).env());
  auto stream = f.logOn();
  EXPECT_EQ(guard->lastSeen, 0);
  EXPECT_EQ(extractTag(stream->writes().at(0), "34"), "21");
  // The counterparty knew the session up to 2 from another machine and asks for the rest.
  stream->feed(f.fromPeer("2", "7=3|16=0|"));
  ASSERT_TRUE(f.settle());
  EXPECT_TRUE(log.contains(
      "[FIX] Sent SequenceReset to ORLEQ Market Data Feed: SeqNum=21, NewSeqNo=22, GapFill=true"))
      << log.dump();
  auto answers = stream->writes();
  answers.erase(answers.begin());  // the Logon
  // The request is open-ended from 3 and the Logon used 21, so 3 to 21 are answered: 19 gap fills,
  // one for each number. The last one stands for the Logon itself, which is not sent again.
  ASSERT_EQ(answers.size(), 19u);
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(extractTag(answers[i], "35"), "4") << bars(answers[i]);
    EXPECT_EQ(extractTag(answers[i], "34"), std::to_string(i + 3)) << bars(answers[i]);
  }
  // A first number below the session's own never lowers it.
  ASSERT_FALSE(f.gateway().Disconnect("ORLEQ2"));
  // The Logout took 22, so the next Logon uses 23, the larger of 5 and 22 + 1.
  guard->first = 5;
  stream = f.logOn();
  EXPECT_EQ(guard->lastSeen, 22);  // the Logout
  EXPECT_EQ(extractTag(stream->writes().at(0), "34"), "23");
}

TEST(OutboundGuard, ARefusedNumberIsGivenBackAndNothingIsWritten) {
  auto guard = std::make_shared<FakeGuard>();
  // Room for the Logon as 1 and one subscription as 2; the next request needs 3 and is refused.
  guard->last = 2;
  FakeSessionGateway f(quietTimings(), {}, Guarded(guard).env());
  auto stream = f.logOn();
  ASSERT_FALSE(f.gateway().SubscribeMarketData("ORLEQ2", "XAUUSD").err);  // 2
  Result<std::string> refused = f.gateway().SubscribeMarketData("ORLEQ2", "XAGUSD");
  ASSERT_TRUE(refused.err);
  EXPECT_NE(refused.err.message().find("number 3 not held"), std::string::npos)
      << refused.err.message();
  EXPECT_EQ(f.info().OutSeqNum, 2);
  EXPECT_EQ(f.journal().count(3), 0u);
  // Once 3 is admitted, the repeated request goes out under that same number, so the counterparty
  // sees no gap.
  guard->last = 3;
  ASSERT_FALSE(f.gateway().SubscribeMarketData("ORLEQ2", "XAGUSD").err);
  auto sent = stream->writes();
  ASSERT_EQ(sent.size(), 3u);
  sent.erase(sent.begin());
  EXPECT_EQ(extractTag(sent[1], "34"), "3");
  EXPECT_EQ(extractTag(sent[1], "55"), "XAGUSD");
}

TEST(OutboundGuard, ALogonItRefusesIsNeverSent) {
  auto guard = std::make_shared<FakeGuard>();
  guard->refuseLogon = true;
  LogCapture log;
  TaskCounter tasks;
  SessionEnvironment env = Guarded(guard).env();
  env.startThread = tasks.starter();
  FakeSessionGateway f(quietTimings(), {}, env);
  auto stream = std::make_shared<FakeStream>();
  f.dialer->willConnect(stream);
  // Connect itself succeeds; the refusal comes later on a started thread, so the test waits for
  // the running count to reach zero before it checks the outcome.
  ASSERT_FALSE(f.gateway().Connect("ORLEQ2"));
  ASSERT_TRUE(tasks.waitRunning(0)) << log.dump();
  EXPECT_TRUE(log.contains("[FIX] Logon failed for ORLEQ Market Data Feed: not the holder"))
      << log.dump();
  EXPECT_EQ(f.info().Status, "DISCONNECTED");
  EXPECT_TRUE(stream->writes().empty());
  EXPECT_EQ(f.info().OutSeqNum, 0);
}

TEST(OutboundGuard, ItClosesTheConnectionAtOnceAndIsLetGoWithTheSession) {
  auto guard = std::make_shared<FakeGuard>();
  TaskCounter tasks;
  SessionEnvironment env = Guarded(guard).env();
  env.startThread = tasks.starter();
  FakeSessionGateway f(quietTimings(), {}, env);
  auto stream = f.logOn();
  guard->closeConnection();
  EXPECT_TRUE(tasks.waitRunning(0));  // the connection's owner has ended
  EXPECT_EQ(f.info().Status, "DISCONNECTED");
  EXPECT_EQ(stream->writes().size(), 1u);  // the Logon, no Logout
  // The callback is still attached after the connection has ended, so this call does reach the
  // session.
  guard->closeConnection();                // without a connection: nothing
  // The test still owns the guard after the gateway is destroyed, so a callback left in it could
  // reach a session that no longer exists.
  f.gw.reset();
  EXPECT_FALSE(guard->attached());
}

}  // namespace
}  // namespace fix::test
