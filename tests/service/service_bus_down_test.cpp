// JetStream going away under a running service: execution reports and order statuses spill to
// the session's file and are republished, in their order, once it is back; quotes are
// conflated per symbol and counted. The service runs in this process, so that orders can be
// placed while no command can come over the bus.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "bus_harness.hpp"
#include "service.hpp"
#include "spill_file.hpp"

namespace fix::test {
namespace {

uint64_t metric(const std::string& text, const std::string& name) {
  const std::regex re(std::regex_replace(name, std::regex(R"([{}"])"), R"(\$&)") + R"( (\d+))");
  std::smatch m;
  return std::regex_search(text, m, re) ? std::stoull(m[1]) : 0;
}

TEST(ServiceBusDown, ReportsSpillAndReplayInOrderWhileQuotesAreConflated) {
  LogCapture log;
  TempDir dir;
  NatsNode nats("n1", freePort(), dir.file("nats"));
  ASSERT_TRUE(nats.start());
  ProviderSim sim(100, dir.file("sim"));
  ASSERT_GT(sim.port(), 0) << "is provider-sim built?";
  Result<std::unique_ptr<service::GatewayService>> opened = service::GatewayService::open(
      {.settingsFile = serviceSettings(dir, sim.port(), {nats.url()}), .env = mapEnv({})});
  ASSERT_FALSE(opened.err) << opened.err.message();
  service::GatewayService& svc = **opened.value;
  svc.connectAll();
  std::string why;
  ASSERT_TRUE(eventually([&] { return svc.ready(why); }, 20s)) << why;
  FIXGateway& gw = svc.gateway();
  for (const char* symbol : {"XAUUSD", "EURUSD"})
    ASSERT_FALSE(gw.SubscribeMarketData("ORLEQ1", symbol).err);
  BusClient client({nats.url()});
  ASSERT_TRUE(eventually([&] { return client.readStream("FIXGW_MD").size() >= 10; }, 20s));

  nats.kill();
  for (int i = 0; i < 3; ++i) {
    NewOrder o;
    o.ClOrdID = fmt::format("DOWN-{}", i);
    o.Symbol = "XAUUSD";
    o.OrderQty = 1;
    ASSERT_FALSE(gw.SendOrder("ORLEQ1", o).err);
  }
  // Each order: accepted and filled, each report with the order's status beside it.
  const std::string spilled = "fixgw_bus_spilled_total{stream=\"FIXGW_EXEC\"}";
  ASSERT_TRUE(eventually([&] { return metric(svc.metrics(), spilled) >= 12; }, 20s))
      << svc.metrics() << log.dump();
  ASSERT_TRUE(eventually(
      [&] { return metric(svc.metrics(), "fixgw_bus_conflated_total{stream=\"FIXGW_MD\"}") > 0; },
      20s));
  EXPECT_FALSE(svc.ready(why));
  // scripts/bus-soak keeps the bus away for longer.
  if (const char* s = std::getenv("FIXGW_BUS_DOWN_SECONDS"))
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(s)));

  ASSERT_TRUE(nats.start());
  ASSERT_TRUE(log.waitFor("[BUS] JetStream takes session ORLEQ1's records again", 20s))
      << log.dump();
  EXPECT_EQ(log.count("[BUS] JetStream does not take session ORLEQ1's records"), 1u);

  BusClient after({nats.url()});
  std::vector<std::pair<int64_t, int64_t>> order;  // (inSeq, idx) of the records, stream order
  std::map<std::string, int> reports;
  for (const auto& m : after.readStream("FIXGW_EXEC")) {
    if (m["kind"] == "event") continue;
    order.emplace_back(m["inSeq"].get<int64_t>(), m["idx"].get<int64_t>());
    if (m["kind"] == "exec")
      ++reports[m["clOrdID"].get<std::string>() + ":" + m["execType"].get<std::string>()];
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(reports[fmt::format("DOWN-{}:NEW", i)], 1) << i;
    EXPECT_EQ(reports[fmt::format("DOWN-{}:FILLED", i)], 1) << i;
  }
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(std::adjacent_find(order.begin(), order.end()), order.end());
  // The spill file is empty again, and the latest quotes of both symbols went out.
  EXPECT_EQ(readFile(dir.file("store/spill/ORLEQ1.spill")), "");
  EXPECT_GE(metric(svc.metrics(), "fixgw_bus_replayed_total{stream=\"FIXGW_MD\"}"), 2u);
  svc.shutdown();
}

}  // namespace
}  // namespace fix::test

namespace fix::test {
namespace {

// What an earlier run spilled (and a kill -9 left behind) goes out when the service starts
// again, before anything new, and the file is emptied; then a session that cannot connect is
// an event.
TEST(ServiceBusDown, AnEarlierRunsSpillFileIsReplayedAtStart) {
  LogCapture log;
  TempDir dir;
  NatsNode nats("n1", freePort(), dir.file("nats"));
  ASSERT_TRUE(nats.start());
  std::filesystem::create_directories(dir.file("store/spill"));
  {
    service::SpillFile spill;
    ASSERT_FALSE(spill.open(dir.file("store/spill/ORLEQ1.spill"), 1 << 20));
    ExecutionReport er;
    er.ClOrdID = "EARLIER";
    er.ExecType = "FILLED";
    std::vector<service::BusMessage> left = {
        service::encodeRecord("fixgw", "ORLEQ1", Record(er), 41, 0),
        service::encodeRecord("fixgw", "ORLEQ1", Record(er), 42, 0)};
    ASSERT_FALSE(spill.append(left).err);
  }
  // No provider: the session never logs on, and nothing else reaches the stream.
  Result<std::unique_ptr<service::GatewayService>> opened = service::GatewayService::open(
      {.settingsFile = serviceSettings(dir, ClosedPort().port(), {nats.url()}), .env = mapEnv({})});
  ASSERT_FALSE(opened.err) << opened.err.message();
  EXPECT_TRUE(log.waitFor("[BUS] JetStream takes session ORLEQ1's records again: 2 spilled", 20s))
      << log.dump();
  BusClient client({nats.url()});
  std::vector<int64_t> seqs;
  for (const auto& m : client.readStream("FIXGW_EXEC")) seqs.push_back(m["inSeq"]);
  EXPECT_EQ(seqs, (std::vector<int64_t>{41, 42}));
  EXPECT_EQ(readFile(dir.file("store/spill/ORLEQ1.spill")), "");

  // A supervised session that cannot connect says so on its event subject.
  service::GatewayService& svc = **opened.value;
  svc.connectAll();
  EXPECT_TRUE(eventually(
      [&] {
        svc.tick();
        for (const auto& m : client.readStream("FIXGW_EXEC"))
          if (m["kind"] == "event" && m["type"] == "connectFailed") return true;
        return false;
      },
      20s));
}

}  // namespace
}  // namespace fix::test
