#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "handler_fixture.hpp"

namespace fix {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

constexpr std::string_view kTrading = "ORLEQ Trading Account";

class ExecutionReportTest : public test::HandlerTest {
 protected:
  std::string report(std::string_view fields) { return inbound("8", fields); }
};

TEST_F(ExecutionReportTest, CarriesTheReportAsReceived) {
  WallTime before = WallClock::now();
  engine.handleExecutionReport(
      tradingSession, report("37=ORD-1|11=CL-1|17=EXEC-9|150=F|39=2|55=XAUUSD|54=2|32=3|31=2345.6|"
                             "14=3|151=0|6=2345.6|58=done|"));
  WallTime after = WallClock::now();

  auto r = engine.execReports.tryTake();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->OrderID, "ORD-1");
  EXPECT_EQ(r->ExecType, "FILLED");
  EXPECT_EQ(r->Symbol, "XAUUSD");
  EXPECT_EQ(r->Side, "2");  // the FIX code, not a word
  EXPECT_DOUBLE_EQ(r->Volume, 3);
  EXPECT_DOUBLE_EQ(r->Price, 2345.6);
  EXPECT_EQ(r->LPOrderID, "EXEC-9");
  EXPECT_EQ(r->Text, "done");
  test::expectBetween(r->Timestamp, before, after);
  EXPECT_THAT(logged(),
              ElementsAre(fmt::format(
                  "[FIX] Execution Report from {}: FILLED 2 XAUUSD @ 2345.60000", kTrading)));
}

TEST_F(ExecutionReportTest, TranslatesOnlyTheKnownExecTypes) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"0", "NEW"}, {"2", "FILLED"}, {"F", "FILLED"}, {"4", "CANCELED"}, {"8", "REJECTED"},
      {"1", "1"},   {"5", "5"},      {"6", "6"},      {"C", "C"},        {"I", "I"},
      {"FF", "FF"}, {"00", "00"},    {"f", "f"},      {"", ""},          {std::nullopt, ""},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE("150=" + value.value_or("<absent>"));
    std::string field = value ? "150=" + *value + "|" : "";
    engine.handleExecutionReport(tradingSession, report("37=O|" + field + "55=XAUUSD|54=1|"));
    auto r = engine.execReports.tryTake();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ExecType, want);
  }
}

TEST_F(ExecutionReportTest, ReadsQuantityAndPriceLeniently) {
  struct Case {
    std::string fields;
    double volume, price;
    std::string logTail;
  };
  const std::vector<Case> cases = {
      {"", 0, 0, "NEW 1 XAUUSD @ 0.00000"},
      {"32=1.5e2|31=1.23456abc|", 150, 1.23456, "NEW 1 XAUUSD @ 1.23456"},
      {"32=abc|31=xyz|", 0, 0, "NEW 1 XAUUSD @ 0.00000"},
      {"32= 2|31=-0.5|", 2, -0.5, "NEW 1 XAUUSD @ -0.50000"},
      {"32=|31=|", 0, 0, "NEW 1 XAUUSD @ 0.00000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    engine.handleExecutionReport(tradingSession, report("37=O|150=0|55=XAUUSD|54=1|" + c.fields));
    auto r = engine.execReports.tryTake();
    ASSERT_TRUE(r);
    EXPECT_DOUBLE_EQ(r->Volume, c.volume);
    EXPECT_DOUBLE_EQ(r->Price, c.price);
    EXPECT_EQ(logged().back(),
              fmt::format("[FIX] Execution Report from {}: {}", kTrading, c.logTail));
  }
}

// A full queue holds the reader until a consumer makes room; nothing is dropped and the order
// of reports is kept.
TEST_F(ExecutionReportTest, FullQueueWaitsForAConsumer) {
  const size_t capacity = engine.execReports.capacity();
  for (size_t i = 0; i < capacity; ++i)
    ASSERT_TRUE(engine.execReports.tryPut(ExecutionReport{.OrderID = std::to_string(i)}));

  std::atomic<bool> returned{false};
  std::thread reader([&] {
    engine.handleExecutionReport(tradingSession, report("37=LATE|150=0|55=XAUUSD|54=1|"));
    returned = true;
  });
  // The log line comes before the put; the handler must still be inside it.
  ASSERT_TRUE(log.waitFor("[FIX] Execution Report from", 5s));
  EXPECT_FALSE(returned.load());

  auto first = engine.execReports.take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->OrderID, "0");
  reader.join();
  EXPECT_TRUE(returned.load());

  ASSERT_EQ(engine.execReports.size(), capacity);
  for (size_t i = 1; i < capacity; ++i)
    ASSERT_EQ(engine.execReports.tryTake()->OrderID, std::to_string(i));
  EXPECT_EQ(engine.execReports.tryTake()->OrderID, "LATE");
  EXPECT_EQ(log.messages().size(), 1u);  // no drop line
}

TEST_F(ExecutionReportTest, CancelRejectIsOnlyLogged) {
  engine.handleOrderCancelReject(
      tradingSession, inbound("9", "37=ORD-1|11=CXL-2|41=CL-1|39=2|434=1|102=1|58=Too late|"));
  engine.handleOrderCancelReject(tradingSession, inbound("9", ""));
  EXPECT_THAT(logged(),
              ElementsAre(fmt::format("[FIX] OrderCancelReject from {}: ClOrdID=CXL-2, "
                                      "OrigClOrdID=CL-1, OrdStatus=2, Reason=1, Text=Too late",
                                      kTrading),
                          fmt::format("[FIX] OrderCancelReject from {}: ClOrdID=, OrigClOrdID=, "
                                      "OrdStatus=, Reason=, Text=",
                                      kTrading)));
  EXPECT_EQ(engine.execReports.size(), 0u);
  EXPECT_EQ(engine.orderStatuses.size(), 0u);
}

}  // namespace
}  // namespace fix
