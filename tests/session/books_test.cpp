// Books through a live session: a Book record after each market data message that changed
// one, beside the quotes as they always were; none without a book_depth.
#include <gtest/gtest.h>

#include "session_fixture.hpp"

namespace fix::test {
namespace {

using namespace std::chrono_literals;

class Books : public ScriptedSession, public ::testing::WithParamInterface<int64_t> {
 protected:
  void SetUp() override {
    GatewayConfig config = loadConfig(mapEnv({{"FIX_STORE_DIR", dir.path()},
                                              {"ORLEQ_HOST", "127.0.0.1"},
                                              {"ORLEQ_PORT", std::to_string(peer.port())},
                                              {"ORLEQ_USE_PROXY", "false"}}));
    for (SessionConfig& s : config.sessions) s.BookDepth = GetParam();
    gw = makeGateway(std::move(config), timings(), {});
    logon();
  }
};

TEST_P(Books, AfterEveryChangeBesideTheQuotes) {
  const bool books = GetParam() > 0;
  std::string read = fromPeer("W",
                              "262=R1|55=XAUUSD|268=3|269=0|270=10|271=1|269=0|270=9|271=2|"
                              "269=1|270=11|271=3|");
  read += fromPeer("X", "268=1|279=0|269=0|55=XAUUSD|270=9.5|271=4|290=2|");
  read += fromPeer("X", "268=1|279=2|269=1|55=XAUUSD|290=1|");
  read += fromPeer("1", "112=sync|");  // changes no book; answered once the rest is read
  conn->send(read);
  ASSERT_TRUE(expectFromGateway("0"));
  EXPECT_TRUE(gw->GetMarketData().tryTake());  // the quotes as ever
  if (!books) {
    EXPECT_FALSE(gw->GetBooks().tryTake());
    return;
  }
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    std::optional<Book> b = gw->GetBooks().takeFor(5s);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->SessionID, "ORLEQ2");
    EXPECT_EQ(b->Symbol, "XAUUSD");
    std::string text;
    for (const BookLevel& l : b->Bids) text += fmt::format("{}x{} ", l.Price, l.Size);
    text += "/ ";
    for (const BookLevel& l : b->Asks) text += fmt::format("{}x{} ", l.Price, l.Size);
    seen.push_back(text);
  }
  const std::vector<std::string> want = {
      "10x1 9x2 / 11x3 ",
      "10x1 9.5x4 9x2 / 11x3 ",
      "10x1 9.5x4 9x2 / ",
  };
  EXPECT_EQ(seen, want);
  EXPECT_FALSE(gw->GetBooks().tryTake());
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutDepth, Books, ::testing::Values(0, 3));

}  // namespace
}  // namespace fix::test
