#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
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
