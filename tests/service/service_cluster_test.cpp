// The service on a three-node JetStream cluster with three replicas: quotes, an order by a
// command from this process, its fill and a position request reach the streams once each; a
// kill -9 of the reports stream's leader while quotes and reports are published loses nothing
// that was acknowledged, and publishing goes on without a restart of the service.
#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bus_harness.hpp"

namespace fix::test {
namespace {

std::set<std::string> idsOf(const std::vector<nlohmann::json>& stream) {
  std::set<std::string> out;
  for (const auto& m : stream) out.insert(m.value("_msgId", ""));
  return out;
}

uint64_t metric(const std::string& text, const std::string& name) {
  const size_t at = text.find(name + " ");
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + name.size() + 1));
}

int filled(const std::vector<nlohmann::json>& stream) {
  int n = 0;
  for (const auto& m : stream) n += m["kind"] == "exec" && m["execType"] == "FILLED";
  return n;
}

TEST(ServiceCluster, ALeaderKillLosesNothingAcknowledgedAndPublishingGoesOn) {
  TempDir dir;
  NatsCluster cluster(dir);
  ASSERT_TRUE(cluster.start());
  BusClient client(cluster.urls());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(eventually([&] { return client.jetStreamReady(); }, 30s));
  ProviderSim sim(200, dir.file("sim"));
  ASSERT_GT(sim.port(), 0) << "is provider-sim built?";
  ServiceProcess service(serviceSettings(dir, sim.port(), cluster.urls(), 3));
  ASSERT_TRUE(service.waitRunning());
  ASSERT_TRUE(eventually([&] { return service.get("/readyz").starts_with("200"); }, 30s))
      << service.get("/readyz") << fmt::format("{}", fmt::join(service.process().lines(), "\n"));
  ASSERT_EQ(client.request("fixgw.ORLEQ1.cmd.subscribe", {{"symbol", "XAUUSD"}})["ok"], true);
  ASSERT_EQ(client.request("fixgw.ORLEQ1.cmd.order",
                           {{"clOrdID", "R3-1"}, {"symbol", "XAUUSD"}, {"qty", 1}})["ok"],
            true);
  ASSERT_TRUE(eventually([&] { return filled(client.readStream("FIXGW_EXEC")) == 1; }, 20s));

  // What the streams hold before the kill was acknowledged to the service.
  const std::string leader = client.leaderOf("FIXGW_EXEC");
  ASSERT_FALSE(leader.empty());
  const auto execBefore = idsOf(client.readStream("FIXGW_EXEC"));
  const auto mdBefore = idsOf(client.readStream("FIXGW_MD"));
  bool killed = false;
  for (auto& node : cluster.nodes) {
    if (node->name() != leader) continue;
    node->kill();
    killed = true;
  }
  ASSERT_TRUE(killed) << leader;
  // A command sent while the service reconnects is lost, as core NATS messages are: the client
  // tries again with the same ClOrdID, which is sent once however often it comes.
  ASSERT_TRUE(eventually(
      [&] {
        auto a = client.request("fixgw.ORLEQ1.cmd.order",
                                {{"clOrdID", "R3-2"}, {"symbol", "XAUUSD"}, {"qty", 1}}, 2s);
        return a.is_object() && a["ok"] == true;
      },
      30s));
  ASSERT_TRUE(eventually([&] { return filled(client.readStream("FIXGW_EXEC")) == 2; }, 30s))
      << fmt::format("{}", fmt::join(service.process().lines(), "\n"));
  auto positions = client.request("fixgw.ORLEQ1.cmd.positions", nlohmann::json::object());
  ASSERT_EQ(positions["ok"], true) << positions.dump();
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& m : client.readStream("FIXGW_EXEC"))
          if (m["kind"] == "position") return true;
        return false;
      },
      20s));

  const auto exec = client.readStream("FIXGW_EXEC");
  const auto md = client.readStream("FIXGW_MD");
  const auto execAfter = idsOf(exec), mdAfter = idsOf(md);
  EXPECT_EQ(execAfter.size(), exec.size()) << "a record twice";
  EXPECT_EQ(mdAfter.size(), md.size()) << "a quote twice";
  // A report the old leader stored without acknowledging it spilled and went out again: all of
  // them are still there. A quote it stored without acknowledging was conflated (only the
  // latest of its symbol went out again) and may be gone with the leader: at most as many as
  // the service counts published and never acknowledged.
  for (const auto& id : execBefore) EXPECT_TRUE(execAfter.count(id)) << id;
  const std::string metrics = service.get("/metrics");
  const uint64_t unacknowledged =
      metric(metrics, "fixgw_bus_published_total{stream=\"FIXGW_MD\"}") -
      metric(metrics, "fixgw_bus_acknowledged_total{stream=\"FIXGW_MD\"}");
  size_t quotesGone = 0;
  for (const auto& id : mdBefore) quotesGone += mdAfter.count(id) == 0;
  EXPECT_LE(quotesGone, unacknowledged) << metrics;
  std::map<int64_t, int> reports;
  for (const auto& m : exec)
    if (m["kind"] == "exec" && m["idx"] == 0) ++reports[m["inSeq"].get<int64_t>()];
  for (int64_t seq : sentSeqNums(dir.file("sim"), "8")) EXPECT_EQ(reports[seq], 1) << seq;
  ::kill(service.process().pid(), SIGTERM);
  EXPECT_EQ(service.process().waitExit(10s), 0)
      << fmt::format("{}", fmt::join(service.process().lines(), "\n"));
}

}  // namespace
}  // namespace fix::test
