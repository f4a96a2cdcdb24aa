#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/field_values.hpp"
#include "handler_fixture.hpp"

namespace fix {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kTrading = "ORLEQ Trading Account";

class PositionTest : public test::HandlerTest {
 protected:
  std::string report(std::string_view fields) {
    return inbound("AP", "721=POS-7|710=REQ-1|" + std::string(fields) + "1=ACC-9|55=XAUUSD|");
  }
};

TEST_F(PositionTest, SideAndVolumeComeFromTheFirstNonZeroQuantity) {
  struct Case {
    const char* name;
    std::string fields;
    std::string side;
    double volume, entryPrice;
    std::string logTail;
  };
  const std::vector<Case> cases = {
      {"short only", "728=0|704=0|705=3|730=2345.5|", "SELL", 3, 2345.5,
       "SELL XAUUSD 3.00 @ 2345.50000"},
      {"long wins over short", "704=5|705=2|730=2345.5|", "BUY", 5, 2345.5,
       "BUY XAUUSD 5.00 @ 2345.50000"},
      {"0.0 is not the text 0", "704=0.0|705=3|", "BUY", 0, 0, "BUY XAUUSD 0.00 @ 0.00000"},
      {"first amounts only", "704=2|705=0|704=9|705=4|", "BUY", 2, 0, "BUY XAUUSD 2.00 @ 0.00000"},
      {"first amounts zero", "704=0|705=0|704=9|705=4|", "", 0, 0, " XAUUSD 0.00 @ 0.00000"},
      {"no quantities", "730=1.5|", "", 0, 1.5, " XAUUSD 0.00 @ 1.50000"},
      {"unreadable long quantity", "704=abc|705=3|", "BUY", 0, 0, "BUY XAUUSD 0.00 @ 0.00000"},
      {"other results are reports too", "728=1|705=1.5e1|730=x|", "SELL", 15, 0,
       "SELL XAUUSD 15.00 @ 0.00000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WallTime before = WallClock::now();
    engine.handlePositionReport(tradingSession, report(c.fields));
    WallTime after = WallClock::now();

    auto p = engine.positions.tryTake();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Symbol, "XAUUSD");
    EXPECT_EQ(p->Side, c.side);
    EXPECT_DOUBLE_EQ(p->Volume, c.volume);
    EXPECT_DOUBLE_EQ(p->EntryPrice, c.entryPrice);
    EXPECT_EQ(p->CurrentPnL, 0);
    EXPECT_EQ(p->PosReqID, "REQ-1");
    EXPECT_EQ(p->SessionID, "ORLEQ1");
    EXPECT_EQ(p->Account, "ACC-9");
    EXPECT_EQ(p->PositionID, "");
    test::expectBetween(p->Timestamp, before, after);
    EXPECT_EQ(p->TimestampMs, unixMillis(p->Timestamp));
    EXPECT_EQ(logged().back(), fmt::format("[FIX] PositionReport from {}: {} (PosReqID=REQ-1)",
                                           kTrading, c.logTail));
  }
  EXPECT_EQ(logged().size(), cases.size());
}

TEST_F(PositionTest, NoPositionsFoundIsOnlyLogged) {
  engine.handlePositionReport(tradingSession, report("728=2|704=5|"));
  EXPECT_EQ(engine.positions.size(), 0u);
  EXPECT_THAT(logged(),
              ElementsAre(fmt::format(
                  "[FIX] PositionReport from {}: No positions found (PosReqID=REQ-1)", kTrading)));
}

TEST_F(PositionTest, FullQueueDropsTheReportWithALine) {
  for (size_t i = 0; i < engine.positions.capacity(); ++i)
    ASSERT_TRUE(engine.positions.tryPut(Position{.Symbol = "OLD"}));
  engine.handlePositionReport(tradingSession, report("704=5|"));
  EXPECT_THAT(logged(),
              ElementsAre(fmt::format("[FIX] PositionReport from {}: BUY XAUUSD 5.00 @ 0.00000 "
                                      "(PosReqID=REQ-1)",
                                      kTrading),
                          "[FIX] Position channel full, dropping position for XAUUSD"));
  EXPECT_EQ(engine.positions.size(), engine.positions.capacity());
  while (auto p = engine.positions.tryTake()) ASSERT_EQ(p->Symbol, "OLD");
}

TEST_F(PositionTest, AcknowledgementLogsItsOutcome) {
  struct Case {
    std::string result, status;
    std::vector<std::string> extraLines;
  };
  const std::vector<Case> cases = {
      {"0", "0", {}},
      {"3", "2", {"[FIX] Position request rejected: why"}},
      {"1", "0", {"[FIX] Position request rejected: why"}},
      {"2", "2", {"[FIX] No positions found for PosReqID=REQ-1"}},
      {"2", "0", {"[FIX] No positions found for PosReqID=REQ-1"}},
      {"99", "1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("728=" + c.result + " 729=" + c.status);
    const size_t seen = logged().size();
    engine.handleRequestForPositionsAck(
        tradingSession,
        inbound("AO", "710=REQ-1|721=M|728=" + c.result + "|729=" + c.status + "|727=4|58=why|"));
    const std::vector<std::string> all = logged();
    const std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(seen),
                                         all.end());
    std::vector<std::string> want = {
        fmt::format("[FIX] RequestForPositionsAck from {}: PosReqID=REQ-1, Result={}, Status={}, "
                    "TotalReports=4, Text=why",
                    kTrading, c.result, c.status)};
    want.insert(want.end(), c.extraLines.begin(), c.extraLines.end());
    EXPECT_EQ(lines, want);
  }
  EXPECT_EQ(engine.positions.size(), 0u);
}

}  // namespace
}  // namespace fix
