// What a session does with the records its handlers give: a full queue loses a quote, a
// position or a trade with a line that says so (an incremental refresh's quotes silently), an
// execution report is never lost (the reader waits for room), and only the gateway going away
// ends that wait, with a line naming the report.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "fake_session.hpp"
#include "session/environment.hpp"

namespace fix::test {
namespace {

struct FullQueueCase {
  std::string name;
  std::function<void(FIXGateway&)> fill;  // fills the queue the message's record goes to
  std::string type;
  std::string fields;
  std::string line;  // empty: the record is dropped without a line
};

class FullQueue : public ::testing::TestWithParam<FullQueueCase> {};

template <typename T>
void fillQueue(BoundedQueue<T>& q) {
  while (q.tryPut(T{})) {
  }
}

TEST_P(FullQueue, DropsTheRecordAndSaysSoWhereItShould) {
  const FullQueueCase& c = GetParam();
  LogCapture log;
  FakeSessionGateway f;
  auto stream = f.logOn();
  c.fill(f.gateway());
  stream->feed(f.fromPeer(c.type, c.fields));
  ASSERT_TRUE(f.settle()) << log.dump();
  if (c.line.empty()) {
    EXPECT_FALSE(log.contains("full")) << log.dump();
  } else {
    EXPECT_EQ(log.count(c.line), 1u) << log.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Records, FullQueue,
    ::testing::Values(
        FullQueueCase{"Snapshot", [](FIXGateway& g) { fillQueue(g.GetMarketData()); }, "W",
                      "262=MD1|55=XAUUSD|268=2|269=0|270=2000.5|271=1|269=1|270=2001|271=2|",
                      "[FIX] MarketData channel full, dropping quote for XAUUSD"},
        FullQueueCase{"Incremental", [](FIXGateway& g) { fillQueue(g.GetMarketData()); }, "X",
                      "268=1|279=0|269=0|55=XAUUSD|270=2000.5|271=1|", ""},
        FullQueueCase{"Position", [](FIXGateway& g) { fillQueue(g.GetPositions()); }, "AP",
                      "710=P1|55=XAUUSD|704=1|730=2000|",
                      "[FIX] Position channel full, dropping position for XAUUSD"},
        FullQueueCase{"Trade", [](FIXGateway& g) { fillQueue(g.GetTrades()); }, "AE",
                      "17=T1|55=XAUUSD|54=1|32=1|31=2000|",
                      "[FIX] Trade channel full, dropping trade T1"}),
    [](const auto& p) { return p.param.name; });

// The quotes of one read go to the queue together: as many as it has room for, in the order
// they came, and each snapshot beyond that with its line (an incremental refresh's silently),
// also in order.
struct QuoteRunCase {
  std::string name;
  size_t room;
  std::vector<std::string> messages;  // "W:<symbol>" a snapshot, "X:<symbol>" an incremental
  std::vector<std::string> queued;    // symbols, in order
  std::vector<std::string> dropped;   // symbols named by a line, in order
};

void PrintTo(const QuoteRunCase& c, std::ostream* os) {
  *os << c.name;
}

// More snapshots in one read than the queue takes in one hold of its lock, with room for all
// but the last `dropped` of them.
QuoteRunCase longRun(size_t count, size_t dropped) {
  QuoteRunCase c{"LongRun" + std::to_string(count) + "Drops" + std::to_string(dropped),
                 count - dropped,
                 {},
                 {},
                 {}};
  for (size_t i = 0; i < count; ++i) {
    const std::string symbol = "S" + std::to_string(i);
    c.messages.push_back("W:" + symbol);
    (i < c.room ? c.queued : c.dropped).push_back(symbol);
  }
  return c;
}

// "W:<symbol>" a two-sided snapshot, "X:<symbol>" an incremental refresh of one bid, from the
// peer of `f`.
std::string quoteMessage(FakeSessionGateway& f, const std::string& spec) {
  const std::string symbol = spec.substr(2);
  return spec[0] == 'W' ? f.fromPeer("W", "262=MD1|55=" + symbol +
                                              "|268=2|269=0|270=2000.5|271=1|269=1|270=2001|271=2|")
                        : f.fromPeer("X", "268=1|279=0|269=0|55=" + symbol + "|270=2000.5|271=1|");
}

class QuoteRun : public ::testing::TestWithParam<QuoteRunCase> {};

TEST_P(QuoteRun, TakesWhatFitsInOrderAndReportsTheRest) {
  const QuoteRunCase& c = GetParam();
  LogCapture log;
  FakeSessionGateway f;
  auto stream = f.logOn();
  BoundedQueue<MarketData>& quotes = f.gateway().GetMarketData();
  fillQueue(quotes);
  const size_t filler = quotes.size() - c.room;
  for (size_t i = 0; i < c.room; ++i) ASSERT_TRUE(quotes.tryTake());
  std::string read;
  for (const std::string& m : c.messages) read += quoteMessage(f, m);
  stream->feed(read);
  ASSERT_TRUE(f.settle()) << log.dump();

  std::vector<std::string> queued;
  for (size_t i = 0; std::optional<MarketData> md = quotes.tryTake(); ++i)
    if (i >= filler) queued.push_back(md->Symbol);
  EXPECT_EQ(queued, c.queued);
  const std::string prefix = "[FIX] MarketData channel full, dropping quote for ";
  std::vector<std::string> dropped;
  for (const std::string& message : log.messages())
    if (message.rfind(prefix, 0) == 0) dropped.push_back(message.substr(prefix.size()));
  EXPECT_EQ(dropped, c.dropped) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Reads, QuoteRun,
    ::testing::Values(
        QuoteRunCase{"RoomForAll", 4, {"W:A", "X:B", "W:C"}, {"A", "B", "C"}, {}},
        QuoteRunCase{"RoomForTwo", 2, {"W:A", "W:B", "W:C", "W:D"}, {"A", "B"}, {"C", "D"}},
        QuoteRunCase{"NoRoom", 0, {"W:A", "X:B", "W:C"}, {}, {"A", "C"}},
        QuoteRunCase{"FullAfterAnIncremental", 2, {"W:A", "X:B", "X:C", "W:D"}, {"A", "B"}, {"D"}},
        longRun(150, 0), longRun(150, 20), longRun(70, 6)),
    [](const auto& p) { return p.param.name; });

std::string executionReport(std::string_view orderID) {
  return "37=" + std::string(orderID) + "|17=E1|150=0|39=0|55=XAUUSD|54=1|32=1|31=2000|";
}

TEST(ExecutionReportDelivery, WaitsForRoomAndLosesNothing) {
  FakeSessionGateway f;
  auto stream = f.logOn();
  BoundedQueue<ExecutionReport>& reports = f.gateway().GetExecutionReports();
  fillQueue(reports);
  const size_t capacity = reports.size();
  stream->feed(f.fromPeer("8", executionReport("WAITING")));
  stream->feed(f.fromPeer("0"));
  // The reader is held at the report: the heartbeat behind it stays unread until room appears.
  // (Nothing can show that it has not been read yet, so the test takes one record and checks
  // that the waiting report is the one that follows the ones already queued.)
  std::optional<ExecutionReport> first = reports.tryTake();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(f.settle());  // the room taken, the reader went on to the heartbeat
  EXPECT_EQ(f.info().InSeqNum, 3);
  std::vector<std::string> ids;
  while (std::optional<ExecutionReport> r = reports.tryTake()) ids.push_back(r->OrderID);
  ASSERT_EQ(ids.size(), capacity);
  EXPECT_EQ(ids.back(), "WAITING");
}

TEST(ExecutionReportDelivery, GatewayGoingAwayEndsTheWaitWithALine) {
  LogCapture log;
  {
    FakeSessionGateway f;
    auto stream = f.logOn();
    fillQueue(f.gateway().GetExecutionReports());
    stream->feed(f.fromPeer("8", executionReport("STUCK")));
    ASSERT_TRUE(log.waitFor("[FIX] Execution Report from ORLEQ Market Data Feed")) << log.dump();
  }
  EXPECT_EQ(log.count("[FIX] Execution report for order STUCK not queued: gateway shutting down"),
            1u)
      << log.dump();
}

// A wall clock one millisecond further on at every look.
class TickingClock final : public Clock {
 public:
  WallTime now() override { return WallTime(std::chrono::milliseconds(++ticks_)); }

 private:
  std::atomic<int64_t> ticks_{0};
};

// A record's Timestamp is when its message arrived: the messages of one read arrived together
// and carry one time; a later read's carry a later one.
TEST(RecordTimestamps, OneReadOneArrivalTime) {
  LogCapture log;
  SessionEnvironment seams;
  seams.clock = std::make_shared<TickingClock>();
  FakeSessionGateway f(fastTimings(), {}, seams);
  auto stream = f.logOn();
  BoundedQueue<MarketData>& quotes = f.gateway().GetMarketData();
  std::vector<MarketData> got;
  // The records are queued by the reader as it handles their messages.
  auto takeUntil = [&](size_t count) {
    if (!f.settle()) return false;
    while (std::optional<MarketData> md = quotes.tryTake()) got.push_back(std::move(*md));
    return got.size() == count;
  };
  stream->feed(quoteMessage(f, "W:A") + quoteMessage(f, "W:B") + quoteMessage(f, "X:C"));
  ASSERT_TRUE(takeUntil(3));
  stream->feed(quoteMessage(f, "W:D"));
  ASSERT_TRUE(takeUntil(4));
  EXPECT_EQ(got[1].Timestamp, got[0].Timestamp);
  EXPECT_EQ(got[2].Timestamp, got[0].Timestamp);
  EXPECT_GT(got[3].Timestamp, got[0].Timestamp);
}

}  // namespace
}  // namespace fix::test
