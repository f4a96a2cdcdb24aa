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

constexpr int kDepth = 10;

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
    GatewayConfig config = loadConfig(mapEnv({{"FIX_STORE_DIR", dir.path()},
                                              {"ORLEQ_HOST", "127.0.0.1"},
                                              {"ORLEQ_PORT", std::to_string(port)},
                                              {"ORLEQ_USE_PROXY", "false"}}));
    for (SessionConfig& s : config.sessions) s.BookDepth = kDepth;
    gw = makeGateway(std::move(config), t, SessionEnvironment{}, news);
    ASSERT_FALSE(gw->Connect("ORLEQ2"));
    ASSERT_TRUE(peer->waitForLine("LOGON ORLEQ->ORLEQ2")) << log.dump();
    ASSERT_TRUE(waitStatus(*gw, "ORLEQ2", "LOGGED_IN")) << log.dump();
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
  void push(const std::string& fields) {
    const std::string c = "raw " + fields;
    peer->sendLine(c);
    ASSERT_TRUE(peer->waitForLine("OK " + c));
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

// The book the test keeps from the same messages: entries by level (MDEntryPositionNo), a new
// one pushing the levels below it down and the last one out past the depth.
struct Level {
  char action;  // MDUpdateAction: '0' new, '2' delete
  char side;    // MDEntryType: '0' bid, '1' offer
  int position;
  int price;
  int size;
};

std::string entryFields(const Level& l) {
  std::string f =
      "279=" + std::string(1, l.action) + "|269=" + std::string(1, l.side) + "|55=XAUUSD|";
  if (l.action != '2')
    f += "270=" + std::to_string(l.price) + "|271=" + std::to_string(l.size) + "|";
  return f + "290=" + std::to_string(l.position) + "|";
}

void apply(std::vector<BookLevel>& side, const Level& l) {
  auto at = side.begin() + (l.position - 1);
  if (l.action == '2') {
    side.erase(at);
    return;
  }
  side.insert(at, BookLevel{static_cast<double>(l.price), static_cast<double>(l.size)});
  if (side.size() > static_cast<size_t>(kDepth)) side.resize(kDepth);
}

void expectSame(const std::vector<BookLevel>& got, const std::vector<BookLevel>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_DOUBLE_EQ(got[i].Price, want[i].Price) << "level " << i + 1;
    EXPECT_DOUBLE_EQ(got[i].Size, want[i].Size) << "level " << i + 1;
  }
}

TEST_F(QuickFixMessages, TenLevelBookFollowsDeletesAndInsertsInTheMiddle) {
  std::vector<BookLevel> bids, asks;
  std::string snapshot = "35=W|55=XAUUSD|268=" + std::to_string(2 * kDepth) + "|";
  for (int i = 0; i < kDepth; ++i) {
    bids.push_back({2650.0 - 2 * i, 1.0 + i});
    asks.push_back({2660.0 + 2 * i, 11.0 + i});
  }
  for (int i = 0; i < kDepth; ++i)
    snapshot += "269=0|270=" + std::to_string(2650 - 2 * i) + "|271=" + std::to_string(1 + i) +
                "|290=" + std::to_string(i + 1) + "|";
  for (int i = 0; i < kDepth; ++i)
    snapshot += "269=1|270=" + std::to_string(2660 + 2 * i) + "|271=" + std::to_string(11 + i) +
                "|290=" + std::to_string(i + 1) + "|";
  push(snapshot);
  std::optional<Book> book = gw->GetBooks().takeFor(5s);
  ASSERT_TRUE(book) << log.dump();
  expectSame(book->Bids, bids);
  expectSame(book->Asks, asks);

  // Each refresh is one message; the book after it must be the test's own.
  const std::vector<std::vector<Level>> refreshes = {
      {{'2', '0', 4, 0, 0}, {'0', '0', 4, 2645, 70}},     // a level replaced in the middle
      {{'2', '1', 2, 0, 0}},                              // one gone: nine asks
      {{'0', '1', 5, 2669, 90}},                          // back to ten, inserted mid-book
      {{'0', '0', 1, 2652, 5}, {'2', '0', 6, 0, 0}},      // a new best bid, one deleted lower
      {{'0', '0', 3, 2649, 8}, {'0', '1', 10, 2677, 3}},  // inserts that push the last out
  };
  for (size_t r = 0; r < refreshes.size(); ++r) {
    SCOPED_TRACE("refresh " + std::to_string(r + 1));
    std::string x = "35=X|268=" + std::to_string(refreshes[r].size()) + "|";
    for (const Level& l : refreshes[r]) {
      x += entryFields(l);
      apply(l.side == '0' ? bids : asks, l);
    }
    push(x);
    book = gw->GetBooks().takeFor(5s);
    ASSERT_TRUE(book) << log.dump();
    EXPECT_EQ(book->Symbol, "XAUUSD");
    expectSame(book->Bids, bids);
    expectSame(book->Asks, asks);
  }
  EXPECT_FALSE(gw->GetBooks().tryTake());
  expectNoReject();
}

}  // namespace
}  // namespace fix::test
