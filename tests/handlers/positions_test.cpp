/*
 * Checks how position reports become records and how the answer to a position request is logged. A
 * report gives one line, plus a Position delivered as kTryAndReport unless it says that nothing
 * was found; an acknowledgement gives lines and no record. Side and volume are derived from two
 * quantity fields, which is where most of the edge cases lie.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handler_fixture.hpp"
#include "wire/field_values.hpp"

namespace fix {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kTrading = "ORLEQ Market Data Feed";

using test::handle;

// Puts the fields under test between fixed ones. The checks below rely on REQ-1, ACC-9 and XAUUSD
// from here.
test::Handled report(std::string_view fields) {
  return handle("AP", "721=POS-7|710=REQ-1|" + std::string(fields) + "1=ACC-9|55=XAUUSD|");
}

TEST(PositionReport, SideAndVolumeComeFromTheFirstNonZeroQuantity) {
  struct Case {
    const char* name;
    std::string fields;
    std::string side;
    double volume, entryPrice;
    std::string logTail;
  };
  // The long quantity in 704 is looked at first and is skipped when absent or exactly the text
  // "0"; then 705 is tried the same way. The choice is made on the text, before the number is
  // read: "0.0" and "abc" both select BUY and then give volume 0. If neither qualifies, the side
  // stays empty. Repeats are ignored, so 704=0|705=0|704=9 has no side.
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
    test::Handled out = report(c.fields);
    auto got = out.only<Position>(Delivery::kTryAndReport);
    ASSERT_EQ(got.size(), 1u);
    const Position* p = &got[0];
    EXPECT_EQ(p->Symbol, "XAUUSD");
    EXPECT_EQ(p->Side, c.side);
    EXPECT_DOUBLE_EQ(p->Volume, c.volume);
    EXPECT_DOUBLE_EQ(p->EntryPrice, c.entryPrice);
    EXPECT_EQ(p->CurrentPnL, 0);
    EXPECT_EQ(p->PosReqID, "REQ-1");
    EXPECT_EQ(p->SessionID, "ORLEQ2");
    EXPECT_EQ(p->Account, "ACC-9");
    // Stays empty although the message carries 721=POS-7.
    EXPECT_EQ(p->PositionID, "");
    EXPECT_EQ(p->Timestamp, test::kReceivedAt);
    EXPECT_EQ(p->TimestampMs, unixMillis(test::kReceivedAt));
    EXPECT_THAT(out.lines,
                ElementsAre(fmt::format("[FIX] PositionReport from {}: {} (PosReqID=REQ-1)",
                                        kTrading, c.logTail)));
  }
}

TEST(PositionReport, NoPositionsFoundIsOnlyLogged) {
  // The first 728 decides, so a later 728=0 does not revive the report, and the quantity of 5 is
  // ignored.
  for (std::string fields : {"728=2|704=5|", "728=2|728=0|704=5|"}) {
    test::Handled out = report(fields);
    EXPECT_THAT(out.records, IsEmpty());
    EXPECT_THAT(out.lines, ElementsAre(fmt::format(
                               "[FIX] PositionReport from {}: No positions found (PosReqID=REQ-1)",
                               kTrading)));
  }
}

TEST(RequestForPositionsAck, LogsItsOutcome) {
  struct Case {
    std::string result, status;
    std::vector<std::string> extraLines;
  };
  // Result 2 gives the "no positions" line even with status 2, so it takes precedence over the
  // rejection. Result 1 counts as rejected despite status 0, while 99 with status 1 adds no second
  // line.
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
    test::Handled out =
        handle("AO", "710=REQ-1|721=M|728=" + c.result + "|729=" + c.status + "|727=4|58=why|");
    std::vector<std::string> want = {
        fmt::format("[FIX] RequestForPositionsAck from {}: PosReqID=REQ-1, Result={}, Status={}, "
                    "TotalReports=4, Text=why",
                    kTrading, c.result, c.status)};
    // The summary line comes first and the outcome after it; comparing the whole vectors checks
    // that order too.
    want.insert(want.end(), c.extraLines.begin(), c.extraLines.end());
    EXPECT_EQ(out.lines, want);
    EXPECT_THAT(out.records, IsEmpty());
  }
}

}  // namespace
}  // namespace fix
