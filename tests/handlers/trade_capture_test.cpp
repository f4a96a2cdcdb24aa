/*
 * Feeds single trade capture messages to the handlers and checks both results of each: the records
 * handed on and the lines logged. A report (35=AE) must yield one record even when its time, side
 * or numbers can't be read, with a substitute in the field concerned. An acknowledgement (35=AQ)
 * yields log lines and no record. The cases run through the shared handle helper, with a fixed
 * receive time to compare against.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "handler_fixture.hpp"
#include "wire/field_values.hpp"

namespace fix {
namespace {

using test::handle;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kName = "ORLEQ Market Data Feed";

// The fixed fields come first and the caller's are added after them, so a case names only what it
// varies. The argument has to end with its own separator.
test::Handled report(std::string_view fields) {
  return handle("AE", "571=TR-1|17=T-42|37=ORD-1|11=CL-1|55=XAUUSD|1=ACC-9|75=20240315|" +
                          std::string(fields));
}

TEST(TradeCaptureReport, CarriesTheTradeAsReceived) {
  test::Handled out = report("54=1|32=1.5|31=2345.678901|60=20240315-14:30:05.123|");
  auto got = out.only<TradeCapture>(Delivery::kTryAndReport);
  ASSERT_EQ(got.size(), 1u);
  const TradeCapture& t = got[0];
  EXPECT_EQ(t.TradeID, "T-42");
  EXPECT_EQ(t.OrderID, "ORD-1");
  EXPECT_EQ(t.ClOrdID, "CL-1");
  EXPECT_EQ(t.Symbol, "XAUUSD");
  EXPECT_EQ(t.Side, "BUY");
  EXPECT_DOUBLE_EQ(t.Volume, 1.5);
  // The record keeps all six decimals, while the log line below rounds the price to five:
  // 2345.678901 becomes 2345.67890.
  EXPECT_DOUBLE_EQ(t.Price, 2345.678901);
  EXPECT_EQ(t.Account, "ACC-9");
  EXPECT_EQ(t.TradeDate, "20240315");
  EXPECT_EQ(formatRFC3339(t.TransactTime), "2024-03-15T14:30:05.123Z");
  EXPECT_EQ(t.SessionID, "ORLEQ2");
  // The receive time, not the provider's TransactTime.
  EXPECT_EQ(t.TimestampMs, unixMillis(test::kReceivedAt));
  EXPECT_THAT(out.lines, ElementsAre(fmt::format("[FIX] TradeCaptureReport from {}: BUY XAUUSD "
                                                 "1.50 @ 2345.67890 (TradeID=T-42, Date=20240315)",
                                                 kName)));
}

// Whole seconds, milliseconds and microseconds are accepted with their precision kept. A trailing
// Z, dashes in the date, a day that doesn't exist (30 February), an empty field and an absent one
// all give the receive time.
TEST(TradeCaptureReport, TransactTimeFallsBackToTheReceiveTime) {
  struct Case {
    std::string field;
    std::optional<std::string> want;  // RFC 3339; nullopt: the receive time
  };
  const std::vector<Case> cases = {
      {"60=20240315-14:30:05.123|", "2024-03-15T14:30:05.123Z"},
      {"60=20240315-14:30:05|", "2024-03-15T14:30:05Z"},
      {"60=20240315-14:30:05.123456|", "2024-03-15T14:30:05.123456Z"},
      {"60=20240315-14:30:05.123Z|", std::nullopt},
      {"60=2024-03-15T14:30:05.123|", std::nullopt},
      {"60=20240230-14:30:05|", std::nullopt},
      {"60=|", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    test::Handled out = report("54=2|" + c.field);
    auto got = out.only<TradeCapture>(Delivery::kTryAndReport);
    ASSERT_EQ(got.size(), 1u);
    if (c.want) {
      EXPECT_EQ(formatRFC3339(got[0].TransactTime), *c.want);
    } else {
      EXPECT_EQ(got[0].TransactTime, test::kReceivedAt);
    }
    // This holds in every case: TimestampMs doesn't follow TransactTime even when that could be
    // read.
    EXPECT_EQ(got[0].TimestampMs, unixMillis(test::kReceivedAt));
    EXPECT_EQ(out.lines.size(), 1u);  // an unreadable time is not logged
  }
}

// Numbers are read as far as they go: 1.5e2 is 150, 1.23456abc is 1.23456, and abc or a missing
// field is 0. A side other than 1 or 2, or none, becomes an empty string, and the report is still
// delivered.
TEST(TradeCaptureReport, SideAndNumbers) {
  struct Case {
    std::string fields;
    std::string side;
    double volume, price;
    // With an empty side the text begins with a space, since the separator before the symbol is
    // printed regardless.
    std::string logStart;
  };
  const std::vector<Case> cases = {
      {"54=1|32=2|31=3|", "BUY", 2, 3, "BUY XAUUSD 2.00 @ 3.00000"},
      {"54=2|32=2|31=3|", "SELL", 2, 3, "SELL XAUUSD 2.00 @ 3.00000"},
      {"54=5|32=1.5e2|31=1.23456abc|", "", 150, 1.23456, " XAUUSD 150.00 @ 1.23456"},
      {"32=abc|", "", 0, 0, " XAUUSD 0.00 @ 0.00000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    test::Handled out = report(c.fields);
    auto got = out.only<TradeCapture>(Delivery::kTryAndReport);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Side, c.side);
    EXPECT_DOUBLE_EQ(got[0].Volume, c.volume);
    EXPECT_DOUBLE_EQ(got[0].Price, c.price);
    EXPECT_THAT(out.lines, ElementsAre(fmt::format(
                               "[FIX] TradeCaptureReport from {}: {} (TradeID=T-42, Date=20240315)",
                               kName, c.logStart)));
  }
}

// Result 99 is a rejection whatever the status here, and so is Status 2: result 9 is rejected with
// status 2 but not with 0. Status 1 and empty fields are not.
TEST(TradeCaptureReportAck, LogsARejectionOnly) {
  struct Case {
    std::string result, status;
    bool rejected;
  };
  const std::vector<Case> cases = {
      {"0", "0", false}, {"99", "0", true}, {"9", "0", false},
      {"9", "2", true},  {"0", "1", false}, {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("749=" + c.result + " 750=" + c.status);
    test::Handled out = handle(
        "AQ", "568=TRQ-1|569=1|749=" + c.result + "|750=" + c.status + "|748=12|58=not allowed|");
    std::vector<std::string> want = {
        fmt::format("[FIX] TradeCaptureReportAck from {}: TradeReqID=TRQ-1, Result={}, Status={}, "
                    "TotalReports=12, Text=not allowed",
                    kName, c.result, c.status)};
    // The rejection is a second line after the summary, which is logged in either case.
    if (c.rejected) want.push_back("[FIX] Trade request rejected: not allowed");
    EXPECT_EQ(out.lines, want);
    EXPECT_THAT(out.records, IsEmpty());
  }
}

}  // namespace
}  // namespace fix
