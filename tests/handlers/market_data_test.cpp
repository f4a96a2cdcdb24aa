#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "fake_stream.hpp"
#include "handler_fixture.hpp"
#include "wire/framing.hpp"

namespace fix {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kFeed = "ORLEQ Market Data Feed";

struct Quote {
  std::string Symbol;
  double Bid = 0, Ask = 0, BidSize = 0, AskSize = 0;
};

void expectQuote(const MarketData& got, const Quote& want) {
  EXPECT_EQ(got.Symbol, want.Symbol);
  EXPECT_DOUBLE_EQ(got.Bid, want.Bid);
  EXPECT_DOUBLE_EQ(got.Ask, want.Ask);
  EXPECT_DOUBLE_EQ(got.BidSize, want.BidSize);
  EXPECT_DOUBLE_EQ(got.AskSize, want.AskSize);
}

std::vector<MarketData> drain(BoundedQueue<MarketData>& q) {
  std::vector<MarketData> out;
  while (auto md = q.tryTake()) out.push_back(std::move(*md));
  return out;
}

class MarketDataTest : public test::HandlerTest {};

// ----- snapshots (35=W)

struct SnapshotCase {
  const char* name;
  std::string entries;  // the fields after 55 and 262
  Quote want;
};

TEST_F(MarketDataTest, SnapshotTakesTheLastEntryOfEachSide) {
  const std::vector<SnapshotCase> cases = {
      {"both sides",
       "268=2|269=0|270=1.25|271=5|269=1|270=1.30|271=3|",
       {"XAUUSD", 1.25, 1.30, 5, 3}},
      {"offer only", "268=1|269=1|270=1.30|271=3|", {"XAUUSD", 0, 1.30, 0, 3}},
      {"no entries", "268=0|", {"XAUUSD", 0, 0, 0, 0}},
      {"second bid wins", "269=0|270=1.20|271=1|269=0|270=1.25|271=7|", {"XAUUSD", 1.25, 0, 7, 0}},
      {"trade entry ignored",
       "269=0|270=1.25|271=5|269=2|270=9.99|271=9|269=1|270=1.30|271=3|",
       {"XAUUSD", 1.25, 1.30, 5, 3}},
      {"unreadable price zeroes an earlier one",
       "269=0|270=1.20|271=1|269=0|270=abc|271=2|",
       {"XAUUSD", 0, 0, 2, 0}},
      {"price before any entry type ignored",
       "270=9|271=9|269=1|270=1.30|271=3|",
       {"XAUUSD", 0, 1.30, 0, 3}},
      {"longer tags are not entry fields",
       "269=0|1269=1|270=1.25|1270=7|271=5|1271=8|",
       {"XAUUSD", 1.25, 0, 5, 0}},
      {"entry type must match exactly",
       "269=00|270=1.25|271=5|269=1 |270=1.30|271=3|",
       {"XAUUSD", 0, 0, 0, 0}},
      {"blanks and exponent", "269=0|270= 1.5e1|271=2abc|", {"XAUUSD", 15, 0, 2, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WallTime before = WallClock::now();
    engine.handleMarketDataSnapshot(marketDataSession,
                                    inbound("W", "55=XAUUSD|262=MD_1|" + c.entries));
    WallTime after = WallClock::now();
    auto got = drain(engine.marketData);
    ASSERT_EQ(got.size(), 1u);
    expectQuote(got[0], c.want);
    EXPECT_EQ(got[0].MDReqID, "MD_1");
    EXPECT_EQ(got[0].SessionID, "ORLEQ2");
    test::expectBetween(got[0].Timestamp, before, after);
  }
}

TEST_F(MarketDataTest, SnapshotIsLoggedOnceAndQueuedEvenWithoutSymbol) {
  engine.handleMarketDataSnapshot(marketDataSession,
                                  inbound("W", "55=XAUUSD|262=MD_1|269=0|270=1.25|269=1|270=1.3|"));
  engine.handleMarketDataSnapshot(marketDataSession, inbound("W", "269=0|270=2|"));
  EXPECT_THAT(
      logged(),
      ElementsAre(fmt::format("[FIX] MarketData from {}: XAUUSD Bid=1.25000 Ask=1.30000", kFeed),
                  fmt::format("[FIX] MarketData from {}:  Bid=2.00000 Ask=0.00000", kFeed)));
  auto got = drain(engine.marketData);
  ASSERT_EQ(got.size(), 2u);
  expectQuote(got[1], {"", 2, 0, 0, 0});
  EXPECT_EQ(got[1].MDReqID, "");
}

// ----- incremental refreshes (35=X)

struct IncrementalCase {
  const char* name;
  std::string entries;
  std::vector<Quote> want;
};

TEST_F(MarketDataTest, IncrementalEntriesBecomeOneSidedQuotesAtTheirSize) {
  const std::vector<IncrementalCase> cases = {
      {"bid and offer change",
       "268=2|279=0|269=0|55=XAUUSD|270=1.25|271=5|279=0|269=1|55=XAUUSD|270=1.30|271=3|",
       {{"XAUUSD", 1.25, 0, 5, 0}, {"XAUUSD", 0, 1.30, 0, 3}}},
      {"delete gives nothing", "279=2|269=0|55=XAUUSD|270=1.25|271=5|", {}},
      {"zero price gives nothing", "279=0|269=0|55=XAUUSD|270=0|271=5|", {}},
      {"no symbol yet gives nothing", "279=0|269=0|270=1.25|271=5|55=XAUUSD|", {}},
      {"entry without size gives nothing", "279=0|269=0|55=XAUUSD|270=1.25|", {}},
      {"other entry type keeps all numbers zero",
       "279=0|269=2|55=XAUUSD|270=1.25|271=5|",
       {{"XAUUSD", 0, 0, 0, 0}}},
      {"values carry to the next entry",
       "279=0|269=1|55=XAUUSD|270=1.30|271=3|271=4|",
       {{"XAUUSD", 0, 1.30, 0, 3}, {"XAUUSD", 0, 1.30, 0, 4}}},
      {"unreadable numbers keep the previous ones",
       "279=0|269=0|55=XAUUSD|270=1.25|271=5|270=abc|271=|",
       {{"XAUUSD", 1.25, 0, 5, 0}, {"XAUUSD", 1.25, 0, 5, 0}}},
      {"delete then new",
       "279=2|269=0|55=XAUUSD|270=1.25|271=5|279=0|270=1.26|271=6|",
       {{"XAUUSD", 1.26, 0, 6, 0}}},
      {"longer tags are not entry fields",
       "279=0|269=0|55=XAUUSD|1279=2|1269=1|155=EURUSD|270=1.25|1271=9|271=5|",
       {{"XAUUSD", 1.25, 0, 5, 0}}},
      {"symbol changes between entries",
       "279=0|269=0|55=XAUUSD|270=1.25|271=5|55=XAGUSD|270=22.5|271=10|",
       {{"XAUUSD", 1.25, 0, 5, 0}, {"XAGUSD", 22.5, 0, 10, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WallTime before = WallClock::now();
    engine.handleMarketDataIncremental(marketDataSession, inbound("X", c.entries));
    WallTime after = WallClock::now();
    auto got = drain(engine.marketData);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      expectQuote(got[i], c.want[i]);
      EXPECT_EQ(got[i].MDReqID, "");
      EXPECT_EQ(got[i].SessionID, "ORLEQ2");
      EXPECT_EQ(got[i].Timestamp, got[0].Timestamp);
      test::expectBetween(got[i].Timestamp, before, after);
    }
  }
  EXPECT_THAT(logged(), IsEmpty());
}

// ----- a full quote queue

TEST_F(MarketDataTest, FullQueueDropsNewQuotesLoggingOnlySnapshots) {
  for (size_t i = 0; i < engine.marketData.capacity(); ++i)
    ASSERT_TRUE(engine.marketData.tryPut(MarketData{.Symbol = "OLD"}));

  engine.handleMarketDataIncremental(marketDataSession,
                                     inbound("X", "279=0|269=0|55=XAUUSD|270=1.25|271=5|"));
  EXPECT_THAT(logged(), IsEmpty());

  engine.handleMarketDataSnapshot(marketDataSession,
                                  inbound("W", "55=XAUUSD|262=MD_1|269=0|270=1.25|271=5|"));
  EXPECT_THAT(
      logged(),
      ElementsAre(fmt::format("[FIX] MarketData from {}: XAUUSD Bid=1.25000 Ask=0.00000", kFeed),
                  "[FIX] MarketData channel full, dropping quote for XAUUSD"));

  auto got = drain(engine.marketData);
  ASSERT_EQ(got.size(), engine.marketData.capacity());
  for (const auto& md : got) ASSERT_EQ(md.Symbol, "OLD");
}

// ----- rejects (35=Y)

TEST_F(MarketDataTest, RejectRemovesTheSubscriptionAndQueuesTheRawReason) {
  engine.mdSubscriptions = {{"MD_XAUUSD_1", "XAUUSD"}, {"MD_XAGUSD_2", "XAGUSD"}};
  engine.handleMarketDataReject(marketDataSession,
                                inbound("Y", "262=MD_XAUUSD_1|281=0|58=Unknown symbol|"));
  engine.handleMarketDataReject(marketDataSession, inbound("Y", "262=MD_NEVER_SENT|"));

  EXPECT_EQ(engine.mdSubscriptions,
            (std::map<std::string, std::string>{{"MD_XAGUSD_2", "XAGUSD"}}));
  EXPECT_THAT(logged(),
              ElementsAre(fmt::format("[FIX] MarketDataReject from {}: "
                                      "MDReqID=MD_XAUUSD_1, Reason=0, Text=Unknown symbol",
                                      kFeed),
                          fmt::format("[FIX] MarketDataReject from {}: "
                                      "MDReqID=MD_NEVER_SENT, Reason=, Text=",
                                      kFeed)));
  auto first = engine.mdRejects.tryTake();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->MDReqID, "MD_XAUUSD_1");
  EXPECT_EQ(first->Reason, "0");
  EXPECT_EQ(first->Text, "Unknown symbol");
  EXPECT_EQ(first->SessionID, "ORLEQ2");
  auto second = engine.mdRejects.tryTake();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->MDReqID, "MD_NEVER_SENT");
  EXPECT_EQ(second->Reason, "");
}

TEST_F(MarketDataTest, RejectWithFullQueueIsLostSilentlyButStillUnsubscribes) {
  for (size_t i = 0; i < engine.mdRejects.capacity(); ++i)
    ASSERT_TRUE(engine.mdRejects.tryPut(MarketDataReject{.MDReqID = "OLD"}));
  engine.mdSubscriptions = {{"MD_XAUUSD_1", "XAUUSD"}};

  engine.handleMarketDataReject(marketDataSession, inbound("Y", "262=MD_XAUUSD_1|281=1|"));

  EXPECT_THAT(engine.mdSubscriptions, IsEmpty());
  EXPECT_EQ(logged().size(), 1u);  // the reject line, no drop line
  EXPECT_EQ(engine.mdRejects.size(), engine.mdRejects.capacity());
  while (auto r = engine.mdRejects.tryTake()) ASSERT_EQ(r->MDReqID, "OLD");
}

// ----- subscribing (35=V)

class SubscribeTest : public test::HandlerTest {
 protected:
  void SetUp() override { setState(std::string(kLoggedIn), conn); }
  void setState(const std::string& status, StreamPtr stream) {
    std::unique_lock lock(engine.mu);
    marketDataSession.Status = status;
    marketDataSession.runtime->conn = std::move(stream);
  }
  std::map<int64_t, std::string> stored() {
    std::shared_lock lock(marketDataSession.runtime->msgStoreMu);
    return marketDataSession.runtime->msgStore;
  }
  // Everything that a refused call must leave alone.
  void expectNothingSent() {
    EXPECT_THAT(conn->writes(), IsEmpty());
    EXPECT_THAT(engine.mdSubscriptions, IsEmpty());
    EXPECT_EQ(marketDataSession.OutSeqNum.load(), 0);
    EXPECT_THAT(stored(), IsEmpty());
  }

  std::shared_ptr<test::FakeStream> conn = std::make_shared<test::FakeStream>();
};

TEST_F(SubscribeTest, RefusesInTheOrderOfItsChecks) {
  struct Case {
    const char* name;
    std::string session;
    std::string status;
    bool withConnection;
    std::string symbol;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unknown session", "NOPE", "CONNECTING", false, "XAUUSD", "session not found: NOPE"},
      {"not logged in", "ORLEQ2", "CONNECTING", false, "XAUUSD",
       "session not logged in: CONNECTING"},
      {"status before connection", "ORLEQ2", "DISCONNECTED", true, "XAUUSD",
       "session not logged in: DISCONNECTED"},
      {"status must match exactly", "ORLEQ2", "logged_in", true, "XAUUSD",
       "session not logged in: logged_in"},
      {"no connection", "ORLEQ2", "LOGGED_IN", false, "XAUUSD", "connection not available"},
      {"separator in symbol", "ORLEQ2", "LOGGED_IN", true,
       "XAU\x01"
       "58=x",
       "invalid symbol: contains the SOH field separator"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setState(c.status, c.withConnection ? conn : nullptr);
    Result<std::string> r = engine.SubscribeMarketData(c.session, c.symbol);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.message(), c.error);
    EXPECT_FALSE(r.value.has_value());
    expectNothingSent();
  }
  EXPECT_THAT(logged(), IsEmpty());
}

TEST_F(SubscribeTest, SendsTheRequestNumberedStoredAndRecorded) {
  test::writeFile(tmp.file("ORLEQ2.seqnums"), "41:7");
  marketDataSession.OutSeqNum = 41;
  marketDataSession.InSeqNum = 7;
  const auto before =
      std::chrono::duration_cast<std::chrono::nanoseconds>(WallClock::now().time_since_epoch())
          .count();

  Result<std::string> r = engine.SubscribeMarketData("ORLEQ2", "XAUUSD");
  ASSERT_FALSE(r.err) << r.err.message();

  std::smatch id;
  ASSERT_TRUE(std::regex_match(*r.value, id, std::regex("MD_XAUUSD_([0-9]+)")));
  EXPECT_GE(std::stoll(id[1].str()), before);

  ASSERT_EQ(conn->writes().size(), 1u);
  const std::string sent = conn->writes()[0];
  EXPECT_FALSE(validateMessage(sent)) << validateMessage(sent).message();
  const std::string wire = test::bars(sent);
  std::smatch parts;
  ASSERT_TRUE(
      std::regex_match(wire, parts,
                       std::regex("8=FIX\\.4\\.4\\|9=[0-9]+\\|35=V\\|49=ORLEQ2\\|56=ORLEQ\\|"
                                  "34=42\\|52=[0-9]{8}-[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}"
                                  "\\|(.*)10=[0-9]{3}\\|")))
      << wire;
  EXPECT_EQ(parts[1].str(),
            "262=" + *r.value + "|263=1|264=0|265=0|267=2|269=0|269=1|146=1|55=XAUUSD|");

  EXPECT_EQ(marketDataSession.OutSeqNum.load(), 42);
  EXPECT_EQ(test::readFile(tmp.file("ORLEQ2.seqnums")), "42:7");
  EXPECT_EQ(stored(), (std::map<int64_t, std::string>{{42, sent}}));
  EXPECT_EQ(engine.mdSubscriptions, (std::map<std::string, std::string>{{*r.value, "XAUUSD"}}));
  EXPECT_THAT(logged(), ElementsAre(fmt::format(
                            "[FIX] Sent MarketDataRequest to {}: MDReqID={}, Symbol=XAUUSD, "
                            "SeqNum=42",
                            kFeed, *r.value)));
}

TEST_F(SubscribeTest, TwoSubscriptionsToOneSymbolAreTwoRequests) {
  Result<std::string> first = engine.SubscribeMarketData("ORLEQ2", "XAUUSD");
  Result<std::string> second = engine.SubscribeMarketData("ORLEQ2", "XAUUSD");
  ASSERT_FALSE(first.err);
  ASSERT_FALSE(second.err);
  EXPECT_NE(*first.value, *second.value);
  EXPECT_EQ(engine.mdSubscriptions, (std::map<std::string, std::string>{
                                        {*first.value, "XAUUSD"}, {*second.value, "XAUUSD"}}));
  auto writes = conn->writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(extractTag(writes[0], "34"), "1");
  EXPECT_EQ(extractTag(writes[0], "262"), *first.value);
  EXPECT_EQ(extractTag(writes[1], "34"), "2");
  EXPECT_EQ(extractTag(writes[1], "262"), *second.value);
}

TEST_F(SubscribeTest, EmptySymbolIsSentAsAnEmptyField) {
  Result<std::string> r = engine.SubscribeMarketData("ORLEQ2", "");
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(std::regex_match(*r.value, std::regex("MD__[0-9]+"))) << *r.value;
  ASSERT_EQ(conn->writes().size(), 1u);
  EXPECT_NE(conn->writes()[0].find(test::soh("|146=1|55=|10=")), std::string::npos);
}

TEST_F(SubscribeTest, FailedWriteKeepsTheEntryTheNumberAndTheStoredCopy) {
  conn->failWrites();
  Result<std::string> r = engine.SubscribeMarketData("ORLEQ2", "XAUUSD");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "failed to send market data request: write tcp: broken pipe");
  EXPECT_FALSE(r.value.has_value());

  EXPECT_EQ(marketDataSession.OutSeqNum.load(), 1);
  EXPECT_EQ(test::readFile(tmp.file("ORLEQ2.seqnums")), "1:0");
  auto copies = stored();
  ASSERT_EQ(copies.size(), 1u);
  ASSERT_TRUE(copies.contains(1));
  const std::string mdReqID(extractTag(copies[1], "262"));
  EXPECT_EQ(engine.mdSubscriptions, (std::map<std::string, std::string>{{mdReqID, "XAUUSD"}}));
  EXPECT_THAT(logged(), IsEmpty());
}

}  // namespace
}  // namespace fix
