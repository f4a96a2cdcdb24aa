// FIX 4.2 and FIXT.1.1 / FIX 5.0 SP2 sessions with a real counterparty: the QuickFIX test
// acceptor run under each version. Logon, a quote, an order and its fill, and a resend in each
// direction, all under the session's BeginString.
#include <algorithm>
#include <filesystem>

#include "session_fixture.hpp"

namespace fix::test {
namespace {

// Plays the same conversation once per version between the gateway and a child acceptor process.
// The peer takes commands on its input and prints what it sees, so the test follows both ends: the
// peer's lines and the gateway's log and queues. Steps build on each other: the port must be known
// before the config, the logon before the quote and order, and both resends must be over before
// the checks that nothing went wrong.
struct VersionCase {
  std::string beginString;
  std::string applVerID;  // 1137 as a settings file leaves it (the code); empty for FIX.4.2
  std::string logonMark;  // what the Logon must carry besides its BeginString
};

TEST(QuickFixVersions, EachVersionQuotesTradesAndResends) {
  const std::vector<VersionCase> cases = {
      {"FIX.4.2", "", "|98=0|"},
      {"FIXT.1.1", "9", "|1137=9|"},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.beginString);
    // A fresh store for each version, so the second Logon doesn't continue the sequence numbers of
    // the first run.
    TempDir dir;
    LogCapture log;
    ChildProcess peer({peerBinary("qf-acceptor"), "--port", "0", "--dict",
                       testDataFile("FIX44.xml"), "--begin-string", c.beginString});
    ASSERT_TRUE(peer.waitForLine("READY ")) << "qf-acceptor did not start";
    // Port 0 lets the system pick a free port, which the peer reports: "READY 40123" gives 40123
    // once the six leading characters are cut.
    int port = 0;
    for (auto& l : peer.lines())
      if (l.rfind("READY ", 0) == 0) port = std::stoi(l.substr(6));
    // GoogleTest evaluates streamed operands only on failure, so the dump shows the peer's lines
    // as of that moment.
    auto peerDump = [&] {
      std::string all;
      for (auto& l : peer.lines()) all += l + "\n";
      return all;
    };
    auto command = [&](const std::string& line) {
      peer.sendLine(line);
      return peer.waitForLine("OK " + line);
    };

    GatewayConfig config = loadConfig(mapEnv({{"FIX_STORE_DIR", dir.path()},
                                              {"ORLEQ_HOST", "127.0.0.1"},
                                              {"ORLEQ_PORT", std::to_string(port)},
                                              {"ORLEQ_USE_PROXY", "false"}}));
    for (SessionConfig& s : config.sessions) {
      s.BeginString = c.beginString;
      s.DefaultApplVerID = c.applVerID;
    }
    Timings t = fastTimings();
    t.heartbeatInterval = 150ms;
    auto gw = makeGateway(std::move(config), t, SessionEnvironment{});
    // Connect returning no error does not yet mean logged in, hence the waits on both sides that
    // follow.
    ASSERT_FALSE(gw->Connect("ORLEQ2"));
    ASSERT_TRUE(peer.waitForLine("LOGON ORLEQ->ORLEQ2")) << peerDump();
    ASSERT_TRUE(waitStatus(*gw, "ORLEQ2", "LOGGED_IN")) << peerDump();
    // Without this flag the loop would pass when no Logon line matched at all.
    bool logonSeen = false;
    for (auto& l : peer.lines())
      if (l.rfind("RAW_IN 8=" + c.beginString + "|", 0) == 0 && l.find("|35=A|") != l.npos) {
        logonSeen = true;
        EXPECT_NE(l.find(c.logonMark), l.npos) << l;
      }
    EXPECT_TRUE(logonSeen);

    Result<std::string> md = gw->SubscribeMarketData("ORLEQ2", "XAUUSD");
    ASSERT_FALSE(md.err) << md.err.message();
    std::optional<MarketData> quote = gw->GetMarketData().takeFor(5s);
    ASSERT_TRUE(quote) << log.dump();
    // Ties the quote to this subscription.
    EXPECT_EQ(quote->MDReqID, md.value);
    EXPECT_DOUBLE_EQ(quote->Bid, 2650.10);
    EXPECT_DOUBLE_EQ(quote->Ask, 2650.40);

    NewOrder o;
    o.Symbol = "XAUUSD";
    o.OrderQty = 2;
    Result<std::string> id = gw->SendOrder("ORLEQ2", o);
    ASSERT_FALSE(id.err) << id.err.message();
    std::optional<ExecutionReport> fill = gw->GetExecutionReports().takeFor(5s);
    ASSERT_TRUE(fill) << log.dump();
    EXPECT_EQ(fill->ClOrdID, *id.value);
    EXPECT_EQ(fill->ExecType, "FILLED");
    // The FIX code for Filled, whereas ExecType is expected as a word.
    EXPECT_EQ(fill->OrdStatus, "2");
    EXPECT_DOUBLE_EQ(fill->CumQty, 2);
    // Midway between the quoted sides: (2650.10 + 2650.40) / 2.
    EXPECT_DOUBLE_EQ(fill->AvgPx, 2650.25);

    // A gap on its side, filled at our request (none is outstanding in the store once it is);
    // then one on ours, filled at its request.
    auto takenFromUs = [&](std::string_view type) {
      const std::string tag = "|35=" + std::string(type) + "|";
      // One snapshot, so both iterators belong to the same vector.
      const std::vector<std::string> lines = peer.lines();
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.rfind("ADMIN_IN ", 0) == 0 && l.find(tag) != l.npos;
      });
    };
    ASSERT_TRUE(command("gap 3"));
    ASSERT_TRUE(eventually([&] { return takenFromUs("2"); })) << log.dump();
    // The file is also absent before a gap exists, so this wait means something only after the
    // ResendRequest was seen.
    ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(dir.file("ORLEQ2.gaps")); }))
        << log.dump();
    EXPECT_TRUE(log.contains("[FIX] Received SequenceReset from ORLEQ Market Data Feed"))
        << log.dump();
    ASSERT_TRUE(command("expect-lower 2"));
    ASSERT_TRUE(eventually([&] { return takenFromUs("4"); })) << log.dump();
    EXPECT_TRUE(log.contains("[FIX] Received ResendRequest from ORLEQ Market Data Feed"))
        << log.dump();
    ASSERT_TRUE(command("testrequest after-resend"));
    ASSERT_TRUE(peer.waitForLine("ADMIN_IN 8=" + c.beginString + "|")) << log.dump();
    // Periodic Heartbeats, due every 150ms, are type 0 too; only the echoed TestReqID marks the
    // answer.
    ASSERT_TRUE(eventually([&] {
      for (auto& l : peer.lines())
        if (l.rfind("ADMIN_IN ", 0) == 0 && l.find("|35=0|") != l.npos &&
            l.find("|112=after-resend|") != l.npos)
          return true;
      return false;
    })) << log.dump();

    // The Heartbeat for the TestRequest came after our SequenceReset and its line.
    EXPECT_TRUE(log.contains("[FIX] Sent SequenceReset to ORLEQ Market Data Feed")) << log.dump();
    EXPECT_FALSE(log.contains("[FIX] Sequence error")) << log.dump();
    EXPECT_FALSE(log.contains("[FIX] Received Reject")) << log.dump();
    EXPECT_FALSE(log.contains("[FIX] Received Logout")) << log.dump();
    // Must precede Disconnect, which makes the peer print a LOGOUT line itself.
    for (auto& l : peer.lines()) {
      EXPECT_NE(l.rfind("LOGOUT", 0), 0u) << l;
      EXPECT_EQ(l.find("|35=3|"), l.npos) << l;
    }
    EXPECT_EQ(gw->GetDetailedStatus().at("ORLEQ2").Status, "LOGGED_IN");
    ASSERT_FALSE(gw->Disconnect("ORLEQ2"));
    EXPECT_TRUE(peer.waitForLine("LOGOUT ORLEQ->ORLEQ2"));
  }
}

}  // namespace
}  // namespace fix::test
