// Active and standby for one session: node A holds it, node B waits; the acceptor fails the
// case if any number comes twice without PossDup or comes too low. Each case prints its
// takeover time ("takeover <case> <ms>") for scripts/failover-soak.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "failover_rig.hpp"

namespace fix::test {
namespace {

using Clock = ScriptedAcceptor::Clock;

int64_t ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

void reportTakeover(const char* name, Clock::duration d) {
  std::printf("takeover %s %lld\n", name, static_cast<long long>(ms(d)));
  std::fflush(stdout);
}

// The node that holds the session as `node` sees it, empty while it sees none.
std::string holderSeenBy(const ServiceProcess& node) {
  nlohmann::json j = FailoverRig::failover(node);
  if (!j.is_object()) return "";
  return j["sessions"]["ORLEQ1"].value("holder", "");
}

class Failover : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rig.start()); }

  // A logs on first; B runs and has seen A's lease.
  void startAThenB() {
    a = rig.startNode("A");
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(eventually([&] { return !rig.acceptor.logons().empty(); }, 30s))
        << rig.wire() << output(*a);
    ASSERT_EQ(rig.acceptor.logons().size(), 1u) << rig.wire() << output(*a);
    b = rig.startNode("B");
    ASSERT_NE(b, nullptr);
    ASSERT_TRUE(eventually([&] { return holderSeenBy(*b) == "A"; }, 20s)) << output(*b);
  }
  void placeOrders(const std::string& prefix, int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(rig.placeOrder(fmt::format("{}-{}", prefix, i)));
  }
  // The second logon, B's, is above every number A used, at the start of a block, and the
  // acceptor's gap up to it is filled.
  void expectBAboveA() {
    ASSERT_TRUE(eventually([&] { return rig.acceptor.logons().size() >= 2; }, 30s))
        << rig.wire() << output(*b);
    const auto logons = rig.acceptor.logons();
    ASSERT_EQ(logons.size(), 2u) << rig.wire();
    EXPECT_GT(logons[1].seq, rig.highestOn(logons[0].conn)) << rig.wire();
    EXPECT_EQ((logons[1].seq - 1) % rig.times.blockSize, 0) << rig.wire();
    EXPECT_TRUE(eventually([&] { return rig.acceptor.expected() > logons[1].seq; }, 20s))
        << rig.wire() << output(*b);
    // And B goes on above.
    ASSERT_TRUE(rig.placeOrder("AFTER")) << output(*b);
    EXPECT_TRUE(eventually([&] { return rig.highestOn(logons[1].conn) > logons[1].seq; }, 10s));
    EXPECT_EQ(rig.acceptor.refusedLogons(), 0);
    EXPECT_TRUE(rig.acceptor.violations().empty()) << rig.wire();
  }

  FailoverRig rig;
  std::unique_ptr<ServiceProcess> a, b;
};

TEST_F(Failover, CrashOfTheHolder) {
  ASSERT_NO_FATAL_FAILURE(startAThenB());
  ASSERT_NO_FATAL_FAILURE(placeOrders("CRASH", 5));
  ASSERT_TRUE(eventually([&] { return rig.highestOn(1) >= 6; }, 10s)) << rig.wire();
  const Clock::time_point killed = Clock::now();
  a->process().kill();
  ASSERT_TRUE(eventually([&] { return rig.acceptor.logons().size() >= 2; }, 30s))
      << rig.wire() << output(*b);
  const Clock::duration takeover = rig.acceptor.logons()[1].at - killed;
  reportTakeover("crash", takeover);
  // The lease's TTL, a second, and the logon (generously: a loaded machine).
  EXPECT_LT(ms(takeover), rig.times.ttlMs + 1000 + 3000);
  expectBAboveA();
}

// A killed right after it created its next block: B's first block is the one above it, and
// the numbers between A's last and B's first are filled.
TEST_F(Failover, CrashRightAfterABlockWasCreated) {
  ASSERT_NO_FATAL_FAILURE(startAThenB());
  const std::string created = "[FAILOVER] Session ORLEQ1 block 1 (21-40) created on node A";
  for (int i = 0; i < 40 && !a->process().waitForLine(created, 0s); ++i)
    ASSERT_TRUE(rig.placeOrder(fmt::format("EDGE-{}", i)));
  ASSERT_TRUE(a->process().waitForLine(created, 10s)) << output(*a);
  a->process().kill();
  expectBAboveA();
  EXPECT_EQ(rig.acceptor.logons()[1].seq, 41) << rig.wire();
  EXPECT_LE(rig.highestOn(1), 40);
}

// A stopped longer than the lease: the acceptor gives its silent connection up, B takes the
// lease and logs on; A, woken, sends nothing more and gives the session up itself.
TEST_F(Failover, PauseLongerThanTheLease) {
  ASSERT_NO_FATAL_FAILURE(startAThenB());
  ASSERT_NO_FATAL_FAILURE(placeOrders("PAUSE", 3));
  ASSERT_TRUE(eventually([&] { return rig.highestOn(1) >= 4; }, 10s)) << rig.wire();
  ASSERT_EQ(::kill(a->process().pid(), SIGSTOP), 0);
  const Clock::time_point stopped = Clock::now();
  ASSERT_TRUE(eventually([&] { return rig.acceptor.logons().size() >= 2; }, 30s))
      << rig.wire() << output(*b);
  reportTakeover("pause", rig.acceptor.logons()[1].at - stopped);
  ASSERT_EQ(::kill(a->process().pid(), SIGCONT), 0);
  EXPECT_TRUE(a->process().waitForLine("[FAILOVER] Node A gives up session ORLEQ1", 20s))
      << output(*a);
  expectBAboveA();
  for (const auto& r : rig.acceptor.received()) {
    if (r.conn != 1) continue;
    EXPECT_LT(r.at, stopped) << "A sent " << r.type << " " << r.seq;
  }
}

// Two of the three servers gone for 20 s: no renewal can be written, so A closes its
// connection at its deadline, TTL - margin after its last renewal; nobody logs on while the
// cluster has no quorum; once it has, one node does, above A's numbers.
TEST_F(Failover, QuorumLoss) {
  ASSERT_NO_FATAL_FAILURE(startAThenB());
  ASSERT_NO_FATAL_FAILURE(placeOrders("QUORUM", 3));
  ASSERT_TRUE(eventually([&] { return rig.highestOn(1) >= 4; }, 10s)) << rig.wire();
  const Clock::time_point killed = Clock::now();
  rig.cluster.nodes[1]->kill();
  rig.cluster.nodes[2]->kill();
  ASSERT_TRUE(eventually([&] { return rig.acceptor.closedAt(1).has_value(); }, 20s))
      << rig.wire() << output(*a);
  const Clock::duration closedAfter = *rig.acceptor.closedAt(1) - killed;
  std::printf("quorum loss: A closed %lld ms after the servers went\n",
              static_cast<long long>(ms(closedAfter)));
  // Its last renewal was sent before the kill: the deadline is at most TTL - margin later
  // (and a second for the watch and a loaded machine).
  EXPECT_LT(ms(closedAfter), rig.times.ttlMs - rig.times.marginMs + 1000);
  EXPECT_TRUE(a->process().waitForLine("[FAILOVER] Node A gives up session ORLEQ1", 5s));
  // Nobody connects while there is no quorum (A's own supervision has been stopped).
  const Clock::time_point outageEnds = killed + std::chrono::seconds(20);
  ASSERT_FALSE(
      eventually([&] { return rig.acceptor.logons().size() > 1; },
                 std::chrono::duration_cast<std::chrono::milliseconds>(outageEnds - Clock::now())))
      << rig.wire();
  ASSERT_TRUE(rig.cluster.nodes[1]->start());
  ASSERT_TRUE(rig.cluster.nodes[2]->start());
  const Clock::time_point back = Clock::now();
  ASSERT_TRUE(eventually([&] { return rig.acceptor.logons().size() >= 2; }, 60s))
      << rig.wire() << output(*a) << output(*b);
  std::printf("quorum back: a node logged on %lld ms later\n",
              static_cast<long long>(ms(rig.acceptor.logons()[1].at - back)));
  expectBAboveA();
}

// The leader of the lease bucket's stream killed, with the lease times of a real installation
// (a deadline twelve seconds after a renewal, longer than an election): A keeps the session,
// nobody else logs on, and A's numbers go on without a gap.
TEST(FailoverLeader, LeaderLossOfTheLeaseBucketIsNoFailover) {
  FailoverRig rig(LeaseTimes{.ttlMs = 15000,
                             .marginMs = 3000,
                             .renewMs = 1000,
                             .requestTimeoutMs = 2000,
                             .blockSize = 20});
  ASSERT_TRUE(rig.start());
  auto a = rig.startNode("A");
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(eventually([&] { return rig.acceptor.logons().size() == 1; }, 30s)) << output(*a);
  auto b = rig.startNode("B");
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(eventually([&] { return holderSeenBy(*b) == "A"; }, 20s)) << output(*b);
  std::string leader;
  ASSERT_TRUE(
      eventually([&] { return !(leader = rig.client->leaderOf("KV_FIXGW_LEASE")).empty(); }, 10s));
  for (auto& n : rig.cluster.nodes)
    if (n->name() == leader) n->kill();
  const Clock::time_point killed = Clock::now();
  // A renews again through the new leader: its lease's age drops below a renewal interval
  // after having been older than the leader change.
  bool stale = false;
  ASSERT_TRUE(eventually(
      [&] {
        nlohmann::json j = FailoverRig::failover(*a);
        if (!j.is_object() || !j["sessions"]["ORLEQ1"].contains("leaseAgeMs")) return false;
        const int64_t age = j["sessions"]["ORLEQ1"]["leaseAgeMs"].get<int64_t>();
        if (age > 2000) stale = true;
        return stale && age < 1000;
      },
      30s))
      << output(*a);
  std::printf("lease leader loss: A renewed again %lld ms after the kill\n",
              static_cast<long long>(ms(Clock::now() - killed)));
  ASSERT_TRUE(rig.placeOrder("AFTER-LEADER")) << output(*a);
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& r : rig.acceptor.received())
          if (r.type == "D" && r.at > killed) return true;
        return false;
      },
      10s));
  EXPECT_EQ(rig.acceptor.logons().size(), 1u) << rig.wire();
  EXPECT_EQ(holderSeenBy(*a), "A");
  EXPECT_FALSE(a->process().waitForLine("[FAILOVER] Node A gives up", 0s)) << output(*a);
  EXPECT_TRUE(rig.acceptor.violations().empty()) << rig.wire();
}

// A and B started within 50 ms of each other, in either order: one logon, and the other
// node waits.
TEST_F(Failover, StartRace) {
  std::random_device rd;
  const auto apart = std::chrono::milliseconds(rd() % 51);
  std::thread second([&] {
    std::this_thread::sleep_for(apart);  // the race itself, not an ordering
    b = rig.startNode("B");
  });
  a = rig.startNode("A");
  second.join();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(eventually([&] { return rig.acceptor.logons().size() >= 1; }, 30s))
      << output(*a) << output(*b);
  // Each has seen the holder: the one that did not win has tried and failed to take it.
  ASSERT_TRUE(eventually(
      [&] {
        const std::string ha = holderSeenBy(*a), hb = holderSeenBy(*b);
        return !ha.empty() && ha == hb;
      },
      20s));
  const std::string holder = holderSeenBy(*a);
  ServiceProcess& standby = holder == "A" ? *b : *a;
  const std::string standbyName = holder == "A" ? "B" : "A";
  EXPECT_FALSE(standby.process().waitForLine("[FAILOVER] Node " + standbyName + " holds", 0s));
  EXPECT_EQ(rig.acceptor.logons().size(), 1u) << rig.wire();
  EXPECT_EQ(rig.acceptor.refusedLogons(), 0);
  EXPECT_TRUE(rig.acceptor.violations().empty()) << rig.wire();
  std::printf("start race %lld ms apart: %s logged on\n", static_cast<long long>(apart.count()),
              holder.c_str());
}

}  // namespace
}  // namespace fix::test
