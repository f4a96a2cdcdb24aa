// The service against provider-sim through one nats-server: quotes reach the md stream, an
// order placed by a command from the bus is filled, a retried command sends nothing twice, a
// position request is answered, and the stream holds each record once; health and metrics
// say so.
#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bus_harness.hpp"

namespace fix::test {
namespace {

// Each (session, inSeq, idx) once in a stream.
void expectEachRecordOnce(const std::vector<nlohmann::json>& messages) {
  // Two entries with the same `_msgId` make `insert` return false in `second`. An entry without
  // the key reads as an empty id, so two of those fail here too.
  std::set<std::string> ids;
  for (const auto& m : messages) {
    const std::string id = m.value("_msgId", "");
    EXPECT_TRUE(ids.insert(id).second) << "twice: " << id;
    // Events are left out because their id has another form, session, the word "event" and a
    // number. Each other record must carry an id built from its own fields: session ORLEQ1 with
    // inSeq 42 and idx 0 gives "ORLEQ1:42:0".
    if (m["kind"] != "event") {
      EXPECT_EQ(id, fmt::format("{}:{}:{}", m["session"].get<std::string>(),
                                m["inSeq"].get<int64_t>(), m["idx"].get<int64_t>()));
    }
  }
}

TEST(ServiceOneNode, QuotesAndAnOrderByCommandReachTheStreamsOnce) {
  TempDir dir;
  NatsNode nats("n1", freePort(), dir.file("nats"));
  ASSERT_TRUE(nats.start());
  ProviderSim sim(50, dir.file("sim"));
  ASSERT_GT(sim.port(), 0) << "is provider-sim built?";
  // The settings hold the provider's port and the bus's URL, so both processes must be up before
  // this line.
  ServiceProcess service(serviceSettings(dir, sim.port(), {nats.url()}));
  ASSERT_TRUE(service.waitRunning())
      << fmt::format("{}", fmt::join(service.process().lines(), "\n"));
  BusClient client({nats.url()});
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(eventually([&] { return service.get("/readyz").starts_with("200"); }, 20s))
      << service.get("/readyz");

  // `request` gives null when no reply comes in time. As `sub` is not const, `sub["ok"]` on null
  // yields another null, so a timeout fails the assertion instead of throwing.
  auto sub = client.request("fixgw.ORLEQ1.cmd.subscribe", {{"symbol", "XAUUSD"}});
  ASSERT_EQ(sub["ok"], true) << sub.dump();
  ASSERT_TRUE(eventually([&] { return client.readStream("FIXGW_MD").size() >= 5; }, 20s));

  // Kept in one constant so that the retry below carries the same clOrdID and the same fields as
  // the first command.
  const nlohmann::json order = {{"clOrdID", "BUS-1"},
                                {"symbol", "XAUUSD"},
                                {"side", "buy"},
                                {"qty", "1"},
                                {"type", "market"}};
  auto placed = client.request("fixgw.ORLEQ1.cmd.order", order);
  ASSERT_EQ(placed, (nlohmann::json{{"ok", true}, {"clOrdID", "BUS-1"}}));
  // A retry gets the first answer and sends nothing.
  EXPECT_EQ(client.request("fixgw.ORLEQ1.cmd.order", order), placed);
  auto refused = client.request("fixgw.ORLEQ1.cmd.order", {{"symbol", "XAUUSD"}, {"qty", "x"}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"]["code"], "bad_request");
  auto positions = client.request("fixgw.ORLEQ1.cmd.positions", nlohmann::json::object());
  ASSERT_EQ(positions["ok"], true) << positions.dump();

  // A multiset, so that `count` tells how often a kind came. Execution reports get their type
  // appended, as in "exec:FILLED", to tell a fill from the acceptance before it.
  auto kinds = [&] {
    std::multiset<std::string> out;
    for (const auto& m : client.readStream("FIXGW_EXEC")) {
      std::string k = m["kind"];
      if (k == "exec") k += ":" + m["execType"].get<std::string>();
      out.insert(k);
    }
    return out;
  };
  ASSERT_TRUE(eventually(
      [&] {
        // Exactly one fill is asked for: were a second one already stored, the condition could not
        // become true again and the wait would time out.
        auto k = kinds();
        return k.count("exec:FILLED") == 1 && k.count("position") >= 1;
      },
      20s))
      << fmt::format("{}", fmt::join(kinds(), " "));
  // Counted at the provider, where an order sent twice would show even if the stream hid it. The
  // space at the end of the prefix keeps an id such as BUS-10 from matching.
  EXPECT_EQ(sim.linesStarting("order ORLEQ1 ClOrdID=BUS-1 ").size(), 2u)
      << fmt::format("{}", fmt::join(sim.process().lines(), "\n"));

  // Read once, so the uniqueness check and the loop below look at the same records.
  const auto exec = client.readStream("FIXGW_EXEC");
  expectEachRecordOnce(exec);
  expectEachRecordOnce(client.readStream("FIXGW_MD"));
  bool filled = false;
  for (const auto& m : exec) {
    EXPECT_EQ(m["schema"], 1);
    EXPECT_EQ(m["session"], "ORLEQ1");
    if (m["kind"] == "exec" && m["execType"] == "FILLED") {
      filled = true;
      EXPECT_EQ(m["_subject"], "fixgw.ORLEQ1.exec");
      EXPECT_EQ(m["clOrdID"], "BUS-1");
      EXPECT_TRUE(m["lastPx"].is_string());
      EXPECT_GT(m["transactTimeNs"].get<int64_t>(), 0);
    }
  }
  EXPECT_TRUE(filled);
  // Taken as a copy, since the vector `readStream` returns is gone after this statement. `front`
  // needs a message to be there, which the wait for five quotes ensured.
  const auto md = client.readStream("FIXGW_MD").front();
  EXPECT_EQ(md["_subject"], "fixgw.ORLEQ1.md.XAUUSD");
  EXPECT_EQ(md["kind"], "md");
  EXPECT_TRUE(md["bid"].is_string());

  const std::string metrics = service.get("/metrics");
  EXPECT_NE(metrics.find("fixgw_session_logged_in{session=\"ORLEQ1\"} 1"), std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("fixgw_bus_ack_seconds_count{stream=\"FIXGW_EXEC\"}"), std::string::npos);
  EXPECT_EQ(service.get("/healthz"), "200 ok\n");

  ::kill(service.process().pid(), SIGTERM);
  // The exit status is checked first; the provider is a process of its own and may print its
  // logout line a little later, hence the wait.
  EXPECT_EQ(service.process().waitExit(10s), 0)
      << fmt::format("{}", fmt::join(service.process().lines(), "\n"));
  EXPECT_TRUE(sim.process().waitForLine("logout", 5s));
}

}  // namespace
}  // namespace fix::test
