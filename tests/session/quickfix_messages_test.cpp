// The open protocol with a real counterparty, the QuickFIX test acceptor: a message the program
// defines and an order with a venue's own field arrive byte for byte as the gateway framed them
// and pass QuickFIX's checks; a News with its lines of text arrives through onMessage.
#include <mutex>

#include "fixgw/message.hpp"
#include "fixgw/message_view.hpp"
#include "session_fixture.hpp"

namespace fix::test {
namespace {

// The headline and lines of every News, as "headline: line".
struct NewsReader : EventHandler {
  std::mutex mu;
  std::vector<std::string> lines;
  void onMessage(const std::string&, const MessageView& m) override {
    if (m.msgType() != "B") return;
    std::lock_guard<std::mutex> lock(mu);
    for (const MessageView& line : m.group(33, {58}))
      lines.push_back(std::string(m.field(148)) + ": " + std::string(line.field(58)));
  }
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> lock(mu);
    return lines;
  }
};

class QuickFixMessages : public ::testing::Test {
 protected:
  TempDir dir;
  LogCapture log;
  std::unique_ptr<ChildProcess> peer;
  std::shared_ptr<NewsReader> news = std::make_shared<NewsReader>();
  std::unique_ptr<FIXGateway> gw;

  void SetUp() override {
    peer = std::make_unique<ChildProcess>(std::vector<std::string>{
        peerBinary("qf-acceptor"), "--port", "0", "--dict", testDataFile("FIX44.xml")});
    ASSERT_TRUE(peer->waitForLine("READY ")) << "qf-acceptor did not start";
    int port = 0;
    for (auto& l : peer->lines())
      if (l.rfind("READY ", 0) == 0) port = std::stoi(l.substr(6));
    Timings t = fastTimings();
    t.heartbeatInterval = std::chrono::hours(1);  // only the messages the test sends
    gw = makeGateway(loadConfig(mapEnv({{"FIX_STORE_DIR", dir.path()},
                                        {"ORLEQ_HOST", "127.0.0.1"},
                                        {"ORLEQ_PORT", std::to_string(port)},
                                        {"ORLEQ_USE_PROXY", "false"}})),
                     t, SessionEnvironment{}, news);
    ASSERT_FALSE(gw->Connect("ORLEQ2"));
    ASSERT_TRUE(log.waitFor("[FIX] Logged in to ORLEQ Market Data Feed")) << log.dump();
    ASSERT_TRUE(peer->waitForLine("LOGON ORLEQ->ORLEQ2"));
  }

  void TearDown() override {
    gw.reset();
    peer.reset();
  }

  // The RAW_IN line of the inbound message that carries `mark`, without its prefix.
  std::string rawIn(const std::string& mark) {
    std::string found;
    EXPECT_TRUE(eventually([&] {
      for (auto& l : peer->lines())
        if (l.rfind("RAW_IN ", 0) == 0 && l.find(mark) != l.npos) found = l.substr(7);
      return !found.empty();
    })) << mark;
    return found;
  }
  void expectNoReject() {
    for (auto& l : peer->lines()) EXPECT_EQ(l.find("|35=3|"), l.npos) << l;
  }
};

TEST_F(QuickFixMessages, ProgramMessageAndExtraFieldArriveExactly) {
  Message m("U1");
  m.set(5000, "alpha").set(5001, 42).set(5002, Decimal{12550, 3}).set(5003, true);
  Group& legs = m.group(555);
  legs.addEntry().set(600, "XAUUSD").set(624, '1');
  legs.addEntry().set(600, "XAGUSD").set(624, '2');
  Result<int64_t> seq = gw->Send("ORLEQ2", m);
  ASSERT_FALSE(seq.err) << seq.err.message();
  const std::string u1 = rawIn("|35=U1|");
  ASSERT_FALSE(u1.empty());
  const std::string sent = std::string(extractTag(soh(u1), "52"));
  EXPECT_EQ(u1, bars(buildMessage("FIX.4.4", soh("35=U1|49=ORLEQ2|56=ORLEQ|34=" +
                                                 std::to_string(*seq.value) + "|52=" + sent +
                                                 "|5000=alpha|5001=42|5002=12.550|5003=Y|555=2|"
                                                 "600=XAUUSD|624=1|600=XAGUSD|624=2|"))));
  // QuickFIX read it with its group against the dictionary and took it.
  EXPECT_TRUE(eventually([&] {
    for (auto& l : peer->lines())
      if (l.rfind("APP_IN ", 0) == 0 && l.find("|35=U1|") != l.npos &&
          l.find("|555=2|600=XAUUSD|624=1|600=XAGUSD|624=2|") != l.npos)
        return true;
    return false;
  })) << log.dump();

  NewOrder o;
  o.Symbol = "XAUUSD";
  o.OrderQty = 1;
  o.ExtraFields.set(6123, "strat-7");
  Result<std::string> id = gw->SendOrder("ORLEQ2", o);
  ASSERT_FALSE(id.err) << id.err.message();
  const std::string d = rawIn("|11=" + *id.value + "|");
  ASSERT_FALSE(d.empty());
  EXPECT_NE(d.find("|35=D|"), d.npos) << d;
  const size_t tail = d.rfind("|6123=strat-7|10=");
  ASSERT_NE(tail, d.npos) << d;
  EXPECT_EQ(d.size(), tail + std::string("|6123=strat-7|10=000|").size()) << d;
  // Its fill comes back: the acceptor read the order as one.
  std::optional<ExecutionReport> fill = gw->GetExecutionReports().takeFor(5s);
  ASSERT_TRUE(fill) << log.dump();
  EXPECT_EQ(fill->ClOrdID, *id.value);
  expectNoReject();
}

TEST_F(QuickFixMessages, NewsArrivesThroughOnMessage) {
  const std::string c = "raw 35=B|148=Gold up|33=2|58=line one|58=line two";
  peer->sendLine(c);
  ASSERT_TRUE(peer->waitForLine("OK " + c));
  ASSERT_TRUE(eventually([&] { return news->taken().size() >= 2; })) << log.dump();
  EXPECT_EQ(news->taken(), (std::vector<std::string>{"Gold up: line one", "Gold up: line two"}));
  expectNoReject();
}

}  // namespace
}  // namespace fix::test
