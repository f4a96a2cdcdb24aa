// Three sessions of a settings file, to three counterparties on this machine (the QuickFIX
// acceptor and two scripted peers), logged on at once, with the application's callbacks in
// place of the queues.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "fixgw/gateway.hpp"
#include "test_support.hpp"
#include "wire/framing.hpp"

namespace fix::test {
namespace {

// Keeps what the gateway calls back with, and lets the test wait for it.
class Recorder final : public EventHandler {
 public:
  // Each callback is flattened to one line of text that waitFor compares whole, so the wording
  // here and in the test must agree to the letter.
  void onLogon(const std::string& id) override { add("logon " + id); }
  void onLogout(const std::string& id, const std::string& reason) override {
    add("logout " + id + ": " + reason);
  }
  // Prices are left out, so a quote for the symbol matches whatever its values.
  void onMarketData(const MarketData& q) override { add("quote " + q.SessionID + " " + q.Symbol); }
  void onSessionReject(const SessionReject& r) override {
    add("reject " + r.SessionID + " " + std::to_string(r.RefSeqNum) + " " + r.Text);
  }

  bool waitFor(const std::string& event, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    // The predicate searches the whole history under the lock, so an event that came before the
    // call counts, and a notification without a match goes back to waiting. When the limit passes
    // without a match the result is false.
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& e : events_)
        if (e == event) return true;
      return false;
    });
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void add(std::string e) {
    {
      // The inner scope releases the lock before notify_all, so a woken waiter does not run
      // straight into a mutex still held here.
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// What a scripted peer sends: its CompIDs, the next number, a fixed SendingTime.
std::string peerSays(std::string_view sender, std::string_view target, int64_t seq,
                     std::string_view typeAndFields) {
  // The text splits at its first bar: A|98=0|108=7| gives 35=A in front of the CompIDs and
  // 98=0|108=7| after SendingTime. A bar is required; without one find returns npos, npos + 1
  // wraps to 0, and the whole text would appear in both places.
  return peerMessage("35=" + std::string(typeAndFields.substr(0, typeAndFields.find('|'))) +
                     "|49=" + std::string(sender) + "|56=" + std::string(target) +
                     "|34=" + std::to_string(seq) + "|52=20260101-10:00:00.000|" +
                     std::string(typeAndFields.substr(typeAndFields.find('|') + 1)));
}

TEST(SettingsSessions, ThreeSessionsToThreeCounterpartiesAtOnce) {
  TempDir dir;
  LogCapture log;
  // Port 0 lets the system pick a free port, which the acceptor reports in its READY line; the
  // loop below takes the digits after those six characters.
  ChildProcess qf({peerBinary("qf-acceptor"), "--port", "0", "--dict", testDataFile("FIX44.xml")});
  ASSERT_TRUE(qf.waitForLine("READY ")) << "qf-acceptor did not start";
  int qfPort = 0;
  for (auto& l : qf.lines())
    if (l.rfind("READY ", 0) == 0) qfPort = std::stoi(l.substr(6));
  ScriptedPeer peerA, peerB;

  const std::string settings = dir.file("gateway.toml");
  // The [default] host and proxy setting serve the three sessions; only A sets a heartbeat
  // interval, so B shows the fallback to the timings.
  writeFile(settings, "store_dir = \"" + dir.path() + "/store\"\n" +
                          "[default]\nhost = \"127.0.0.1\"\nuse_proxy = false\n"
                          "[session.QF]\nport = " +
                          std::to_string(qfPort) +
                          "\nsender_comp_id = \"ORLEQ2\"\ntarget_comp_id = \"ORLEQ\"\n"
                          "[session.A]\nport = " +
                          std::to_string(peerA.port()) +
                          "\nsender_comp_id = \"GW_A\"\ntarget_comp_id = \"PEER_A\"\n"
                          "heartbeat_interval = 7\n"
                          "[session.B]\nport = " +
                          std::to_string(peerB.port()) +
                          "\nsender_comp_id = \"GW_B\"\ntarget_comp_id = \"PEER_B\"\n");
  auto recorder = std::make_shared<Recorder>();
  Timings t = fastTimings();
  t.heartbeatInterval = std::chrono::hours(1);
  // The environment handed in is an empty map, so the sessions are defined by the file alone.
  Result<std::unique_ptr<FIXGateway>> opened = OpenFIXGateway({.settingsFile = settings,
                                                               .env = mapEnv({}),
                                                               .handler = recorder,
                                                               .queues = false,
                                                               .timings = t});
  ASSERT_FALSE(opened.err) << opened.err.message();
  FIXGateway& gw = **opened.value;
  const auto status = gw.GetDetailedStatus();
  EXPECT_EQ((std::set<std::string>{"A", "B", "QF"}),
            (std::set<std::string>{status.begin()->first, std::next(status.begin())->first,
                                   std::prev(status.end())->first}));

  // All three dial before either scripted peer answers, so the logons are under way together.
  for (const char* id : {"QF", "A", "B"}) ASSERT_FALSE(gw.Connect(id)) << id;
  auto connA = peerA.accept();
  auto connB = peerB.accept();
  ASSERT_TRUE(connA && connB);
  auto logonA = connA->readMessage();
  auto logonB = connB->readMessage();
  ASSERT_TRUE(logonA && logonB);
  // The session's own heartbeat interval is what its Logon announces; without one, the timings'.
  EXPECT_NE(bars(*logonA).find("|49=GW_A|56=PEER_A|"), std::string::npos) << bars(*logonA);
  EXPECT_NE(bars(*logonA).find("|108=7|"), std::string::npos) << bars(*logonA);
  EXPECT_NE(bars(*logonB).find("|108=3600|"), std::string::npos) << bars(*logonB);
  connA->send(peerSays("PEER_A", "GW_A", 1, "A|98=0|108=7|"));
  connB->send(peerSays("PEER_B", "GW_B", 1, "A|98=0|108=30|"));
  for (const char* id : {"QF", "A", "B"})
    ASSERT_TRUE(recorder->waitFor(std::string("logon ") + id));
  for (const auto& [id, info] : gw.GetDetailedStatus()) EXPECT_EQ(info.Status, "LOGGED_IN") << id;

  // Records and rejects reach the callbacks, and only them.
  Result<std::string> md = gw.SubscribeMarketData("QF", "XAUUSD");
  ASSERT_FALSE(md.err) << md.err.message();
  EXPECT_TRUE(recorder->waitFor("quote QF XAUUSD")) << log.dump();
  // Number 2 follows the peer's Logon, which took 1. Tag 45 names the gateway's message 1, and it
  // comes back as the 1 in the recorded text.
  connA->send(peerSays("PEER_A", "GW_A", 2, "3|45=1|58=not today|"));
  EXPECT_TRUE(recorder->waitFor("reject A 1 not today")) << log.dump();
  EXPECT_EQ(gw.GetMarketData().size(), 0u);

  // A Logout from one counterparty ends that session only, with its reason.
  connB->send(peerSays("PEER_B", "GW_B", 2, "5|58=end of day|"));
  EXPECT_TRUE(recorder->waitFor("logout B: received Logout: end of day")) << log.dump();
  EXPECT_EQ(gw.GetDetailedStatus().at("A").Status, "LOGGED_IN");
  EXPECT_FALSE(gw.Disconnect("A"));
  // The explicit reset below destroys the gateway while connA and connB are still open; at scope
  // exit those two, declared later, would go first.
  EXPECT_TRUE(recorder->waitFor("logout A: Disconnect"));
  (*opened.value).reset();
}

}  // namespace
}  // namespace fix::test
