// A supervised session whose store stops working (a full disk): its heartbeat cannot take a
// number, so the connection ends as at any failed heartbeat, no message goes out meanwhile,
// and once the store works again the session reconnects and goes on from the last number sent.
#include <gtest/gtest.h>

#include <cerrno>

#include "fake_session.hpp"
#include "faulty_file_system.hpp"
#include "manual_clock.hpp"
#include "wire/framing.hpp"

namespace fix::test {
namespace {

// On a manual clock: each heartbeat and each reconnect delay is fired by hand.
TEST(StoreFailure, ASessionThatCannotSaveItsHeartbeatEndsAndComesBackWhenTheStoreWorks) {
  using std::chrono::milliseconds;
  LogCapture log;
  Timings t = fastTimings();
  t.heartbeatInterval = milliseconds(20);
  auto files = std::make_shared<FaultyFileSystem>();
  auto clock = std::make_shared<ManualClock>();
  SessionEnvironment env = onClock(clock, {.files = files});
  env.random = [] { return 0.0; };  // no jitter: the delays are 10ms, then 20ms
  FakeSessionGateway s(t,
                       {{"ORLEQ_RECONNECT", "true"},
                        {"ORLEQ_RECONNECT_INTERVAL", "10ms"},
                        {"ORLEQ_RECONNECT_MAX_INTERVAL", "20ms"}},
                       env);
  auto first = s.logOn();
  ASSERT_TRUE(clock->fire(milliseconds(20))) << log.dump();
  ASSERT_TRUE(first->waitSent("0")) << log.dump();
  ASSERT_TRUE(first->waitIdle());  // reading again, its next timers set

  files->failWrites(ENOSPC);
  // The heartbeat, or the TestRequest of the watch for silence, whichever comes first (both are
  // due by then), cannot take its number: the connection ends and the first reconnect delay
  // begins.
  clock->advance(milliseconds(20));
  ASSERT_TRUE(clock->awaitTimer(milliseconds(10))) << log.dump();
  EXPECT_TRUE(log.contains(" failed for ORLEQ Market Data Feed: cannot save sequence numbers: "))
      << log.dump();
  EXPECT_TRUE(log.contains("[FIX] Disconnected from ORLEQ Market Data Feed")) << log.dump();
  EXPECT_FALSE(log.contains("Sent Logout")) << "a Logout without a number saved";
  const size_t writtenBefore = first->writes().size();
  const int64_t lastSent = s.info().OutSeqNum;
  // Attempts while the disk is full fail at the Logon, which writes nothing.
  auto duringFull = std::make_shared<FakeStream>();
  duringFull->feed(s.fromPeer("A", "98=0|108=30|"));
  s.dialer->willConnect(duringFull);
  clock->advance(milliseconds(10));
  ASSERT_TRUE(clock->awaitTimer(milliseconds(20))) << log.dump();  // the next delay
  EXPECT_TRUE(
      log.contains("[FIX] Logon failed for ORLEQ Market Data Feed: failed to send logon: "
                   "cannot save sequence numbers: "))
      << log.dump();
  EXPECT_TRUE(duringFull->writes().empty());
  EXPECT_EQ(first->writes().size(), writtenBefore);
  EXPECT_EQ(s.info().OutSeqNum, lastSent);

  files->recover();
  auto again = std::make_shared<FakeStream>();
  again->feed(s.fromPeer("A", "98=0|108=30|"));
  s.dialer->willConnect(again);
  clock->advance(milliseconds(20));
  ASSERT_TRUE(again->waitIdle()) << log.dump();
  EXPECT_EQ(s.info().Status, "LOGGED_IN");
  ASSERT_FALSE(again->writes().empty());
  EXPECT_EQ(extractTag(again->writes().at(0), "34"), std::to_string(lastSent + 1));
  EXPECT_EQ(log.count("[FIX] Cannot save sequence numbers for ORLEQ2: "), 1u) << log.dump();
  EXPECT_EQ(log.count("[FIX] Saving sequence numbers for ORLEQ2 works again"), 1u) << log.dump();
}

// An order the full disk kept off the wire leaves nothing behind: not a pending order in the
// table, nor a used ClOrdID, so that the caller may send it again once the store works.
TEST(StoreFailure, AnOrderTheStoreRefusedIsNotKeptAsPending) {
  LogCapture log;
  Timings t = fastTimings();
  t.heartbeatInterval = std::chrono::hours(1);
  auto files = std::make_shared<FaultyFileSystem>();
  FakeSessionGateway s(t, {}, SessionEnvironment{.files = files});
  auto stream = s.logOn();
  NewOrder order;
  order.ClOrdID = "DISK1";
  order.Symbol = "XAUUSD";
  order.OrderQty = 1;

  files->failWrites(ENOSPC);
  ASSERT_TRUE(s.gateway().SendOrder("ORLEQ2", order).err);
  EXPECT_TRUE(s.gateway().GetOrder("ORLEQ2", "DISK1").err) << "an order that never went out";
  EXPECT_TRUE(s.gateway().GetOrders("ORLEQ2").empty());

  files->recover();
  const size_t before = stream->writes().size();
  ASSERT_FALSE(s.gateway().SendOrder("ORLEQ2", order).err);
  ASSERT_TRUE(stream->waitWrites(before + 1));
  EXPECT_EQ(extractTag(stream->writes().back(), "11"), "DISK1");
  EXPECT_EQ(s.gateway().GetOrders("ORLEQ2").size(), 1u);
}

}  // namespace
}  // namespace fix::test
