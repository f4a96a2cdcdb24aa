// A kill -9 of the service in the middle of a stream of quotes and execution reports, then a
// restart: every execution report the provider sent, and every quote it sent up to the last
// one the stream holds, is in the stream exactly once, checked by the provider's MsgSeqNum
// against the messages its own store kept.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bus_harness.hpp"

namespace fix::test {
namespace {

// How often each inSeq appears among a stream's records of `kind` with idx 0.
std::map<int64_t, int> countBySeq(const std::vector<nlohmann::json>& stream, const char* kind) {
  std::map<int64_t, int> out;
  for (const auto& m : stream)
    if (m["kind"] == kind && m["idx"] == 0) ++out[m["inSeq"].get<int64_t>()];
  return out;
}

bool placeOrder(BusClient& client, int n) {
  auto a = client.request("fixgw.ORLEQ1.cmd.order", {{"clOrdID", fmt::format("CRASH-{}", n)},
                                                     {"symbol", "XAUUSD"},
                                                     {"side", n % 2 ? "sell" : "buy"},
                                                     {"qty", 1}});
  return a.is_object() && a["ok"] == true;
}

TEST(ServiceCrash, AKillNineLosesNothingAndTheRestartDuplicatesNothing) {
  TempDir dir;
  NatsNode nats("n1", freePort(), dir.file("nats"));
  ASSERT_TRUE(nats.start());
  ProviderSim sim(200, dir.file("sim"));
  ASSERT_GT(sim.port(), 0) << "is provider-sim built?";
  const std::string settings = serviceSettings(dir, sim.port(), {nats.url()});
  BusClient client({nats.url()});
  auto run = [&](int firstOrder, int orders, bool kill) {
    ServiceProcess service(settings);
    ASSERT_TRUE(service.waitRunning());
    ASSERT_TRUE(eventually([&] { return service.get("/readyz").starts_with("200"); }, 20s))
        << fmt::format("{}", fmt::join(service.process().lines(), "\n"));
    ASSERT_EQ(client.request("fixgw.ORLEQ1.cmd.subscribe", {{"symbol", "XAUUSD"}})["ok"], true);
    const size_t quotesBefore = client.readStream("FIXGW_MD").size();
    ASSERT_TRUE(
        eventually([&] { return client.readStream("FIXGW_MD").size() >= quotesBefore + 20; }, 20s));
    for (int i = firstOrder; i < firstOrder + orders; ++i) ASSERT_TRUE(placeOrder(client, i));
    if (kill) {
      // While the reports and quotes are on their way.
      service.process().kill();
      return;
    }
    ASSERT_TRUE(eventually(
        [&] {
          auto s = client.readStream("FIXGW_EXEC");
          int filled = 0;
          for (const auto& m : s) filled += m["kind"] == "exec" && m["execType"] == "FILLED";
          return filled == firstOrder + orders - 1;
        },
        20s))
        << fmt::format("{}", fmt::join(service.process().lines(), "\n"));
    ::kill(service.process().pid(), SIGTERM);
    EXPECT_EQ(service.process().waitExit(10s), 0)
        << fmt::format("{}", fmt::join(service.process().lines(), "\n"));
  };
  // FIXGW_CRASH_ROUNDS kills in a row (scripts/bus-soak runs many); one in the usual suite.
  const int rounds =
      std::getenv("FIXGW_CRASH_ROUNDS") ? std::atoi(std::getenv("FIXGW_CRASH_ROUNDS")) : 1;
  for (int r = 0; r < rounds; ++r) run(1 + 5 * r, 5, true);
  run(1 + 5 * rounds, 5, false);

  const auto exec = countBySeq(client.readStream("FIXGW_EXEC"), "exec");
  const auto md = countBySeq(client.readStream("FIXGW_MD"), "md");
  ASSERT_FALSE(md.empty());
  const std::vector<int64_t> sentReports = sentSeqNums(dir.file("sim"), "8");
  // Each order: accepted, filled.
  EXPECT_EQ(sentReports.size(), static_cast<size_t>(10 * (rounds + 1)));
  for (int64_t seq : sentReports) EXPECT_EQ(exec.count(seq) ? exec.at(seq) : 0, 1) << seq;
  int64_t quotes = 0;
  for (int64_t seq : sentSeqNums(dir.file("sim"), "W")) {
    if (seq > md.rbegin()->first) continue;
    ++quotes;
    EXPECT_EQ(md.count(seq) ? md.at(seq) : 0, 1) << seq;
  }
  EXPECT_GT(quotes, 0);
  for (const auto& [seq, n] : exec) EXPECT_EQ(n, 1) << seq;
  for (const auto& [seq, n] : md) EXPECT_EQ(n, 1) << seq;
}

}  // namespace
}  // namespace fix::test
