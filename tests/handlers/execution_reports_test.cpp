/*
 * Runs execution reports and cancel rejects through their handlers and checks the resulting
 * records and log lines. Execution reports must be handed over as kWait, cancel rejects as kTry;
 * only() fails on any other delivery. The first two tests follow the fields into the record, the
 * next two vary the execution type and the numbers. Times come either from the message or from the
 * fixed kReceivedAt, which makes the source visible.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "handler_fixture.hpp"

namespace fix {
namespace {

using test::handle;
using ::testing::ElementsAre;

constexpr std::string_view kName = "ORLEQ Market Data Feed";

TEST(ExecutionReport, CarriesTheReportAsReceivedAndIsNeverDropped) {
  // The three ids are distinct, so a mix-up fails: 37 becomes OrderID, 11 becomes ClOrdID and 17
  // becomes LPOrderID. Volume and LastQty share one value here; the lenient reading test below
  // sends 32 and 31 without 14 or 6, which ties Volume and Price to them.
  test::Handled out = handle("8",
                             "37=ORD-1|11=CL-1|17=EXEC-9|150=F|39=2|55=XAUUSD|54=2|32=3|"
                             "31=2345.6|14=3|151=0|6=2345.6|58=done|");
  auto got = out.only<ExecutionReport>(Delivery::kWait);
  ASSERT_EQ(got.size(), 1u);
  const ExecutionReport& r = got[0];
  EXPECT_EQ(r.OrderID, "ORD-1");
  EXPECT_EQ(r.ExecType, "FILLED");
  EXPECT_EQ(r.Symbol, "XAUUSD");
  EXPECT_EQ(r.Side, "2");  // the FIX code, not a word
  EXPECT_DOUBLE_EQ(r.Volume, 3);
  EXPECT_DOUBLE_EQ(r.Price, 2345.6);
  EXPECT_EQ(r.LPOrderID, "EXEC-9");
  EXPECT_EQ(r.Text, "done");
  EXPECT_EQ(r.Timestamp, test::kReceivedAt);
  EXPECT_EQ(r.SessionID, "ORLEQ2");
  EXPECT_EQ(r.ClOrdID, "CL-1");
  EXPECT_EQ(r.OrigClOrdID, "");
  EXPECT_EQ(r.OrdStatus, "2");
  EXPECT_DOUBLE_EQ(r.LastQty, 3);
  EXPECT_DOUBLE_EQ(r.LastPx, 2345.6);
  EXPECT_DOUBLE_EQ(r.CumQty, 3);
  EXPECT_DOUBLE_EQ(r.LeavesQty, 0);
  EXPECT_DOUBLE_EQ(r.AvgPx, 2345.6);
  EXPECT_EQ(r.TransactTime, test::kReceivedAt);  // no 60: when it arrived
  EXPECT_FALSE(r.PossDup);
  // The line mixes forms: the execution type is the translated word, the side stays the raw code
  // 2, and the price is printed with five decimals.
  EXPECT_THAT(out.lines,
              ElementsAre(fmt::format(
                  "[FIX] Execution Report from {}: FILLED 2 XAUUSD @ 2345.60000", kName)));
}

TEST(ExecutionReport, CarriesTheOrderFieldsOfACancelOrReplace) {
  auto got = handle("8",
                    "37=ORD-1|11=CXL-2|41=CL-1|17=E2|150=4|39=4|55=XAUUSD|54=1|14=1|151=0|"
                    "6=2650.5|60=20240315-14:30:04.250|43=Y|")
                 .only<ExecutionReport>(Delivery::kWait);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ClOrdID, "CXL-2");
  EXPECT_EQ(got[0].OrigClOrdID, "CL-1");
  EXPECT_EQ(got[0].OrdStatus, "4");
  EXPECT_EQ(got[0].ExecType, "CANCELED");
  EXPECT_DOUBLE_EQ(got[0].CumQty, 1);
  EXPECT_DOUBLE_EQ(got[0].AvgPx, 2650.5);
  // 14:30:04.250 is 873 ms before kReceivedAt, so a handler that ignored tag 60 and used the
  // receive time would fail here.
  EXPECT_EQ(got[0].TransactTime, WallTime(std::chrono::milliseconds(1710513004250)));
  EXPECT_TRUE(got[0].PossDup);
}

// A code without a translation passes through unchanged, so the record still shows what was
// received. The match is exact in length and case: "F" becomes FILLED, while "FF" and "f" stay as
// they are.
TEST(ExecutionReport, TranslatesOnlyTheKnownExecTypes) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"0", "NEW"}, {"2", "FILLED"}, {"F", "FILLED"}, {"4", "CANCELED"}, {"8", "REJECTED"},
      {"1", "1"},   {"5", "5"},      {"6", "6"},      {"C", "C"},        {"I", "I"},
      {"FF", "FF"}, {"00", "00"},    {"f", "f"},      {"", ""},          {std::nullopt, ""},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE("150=" + value.value_or("<absent>"));
    // An empty value sends "150=" and nullopt leaves the tag out; both must end as an empty
    // ExecType.
    std::string field = value ? "150=" + *value + "|" : "";
    auto got =
        handle("8", "37=O|" + field + "55=XAUUSD|54=1|").only<ExecutionReport>(Delivery::kWait);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ExecType, want);
  }
}

// A number that cannot be read becomes 0 and the report is still delivered, so a bad price does
// not lose an execution. Reading stops at the first character that does not fit: "1.23456abc"
// gives 1.23456. Of repeated tags the first counts, so 31=1|31=2 gives a price of 1.
TEST(ExecutionReport, ReadsQuantityAndPriceLeniently) {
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
      {"31=1|31=2|32=3|32=4|", 3, 1, "NEW 1 XAUUSD @ 1.00000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    // The fields under test go last; the fixed ones before them contain neither 31 nor 32, so they
    // cannot hide a value.
    test::Handled out = handle("8", "37=O|150=0|55=XAUUSD|54=1|" + c.fields);
    auto got = out.only<ExecutionReport>(Delivery::kWait);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_DOUBLE_EQ(got[0].Volume, c.volume);
    EXPECT_DOUBLE_EQ(got[0].Price, c.price);
    EXPECT_THAT(out.lines,
                ElementsAre(fmt::format("[FIX] Execution Report from {}: {}", kName, c.logTail)));
  }
}

TEST(OrderCancelReject, IsLoggedAndHandedOnForTheOrderTable) {
  struct Case {
    std::string fields;
    std::string line;
  };
  // The empty row shows that a reject without any of these tags still yields a line and a record.
  const std::vector<Case> cases = {
      {"37=ORD-1|11=CXL-2|41=CL-1|39=2|434=1|102=1|58=Too late|",
       "ClOrdID=CXL-2, OrigClOrdID=CL-1, OrdStatus=2, Reason=1, Text=Too late"},
      {"", "ClOrdID=, OrigClOrdID=, OrdStatus=, Reason=, Text="},
  };
  for (const auto& c : cases) {
    test::Handled out = handle("9", c.fields);
    EXPECT_THAT(out.lines,
                ElementsAre(fmt::format("[FIX] OrderCancelReject from {}: {}", kName, c.line)));
    // Tried only: no queue of its own; the order table and the callbacks take it.
    auto got = out.only<OrderCancelReject>(Delivery::kTry);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].SessionID, "ORLEQ2");
  }
  // The loop checks what both rows share; the full row is run once more to check each field it
  // fills.
  auto got = handle("9", cases[0].fields).only<OrderCancelReject>(Delivery::kTry);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].OrderID, "ORD-1");
  EXPECT_EQ(got[0].ClOrdID, "CXL-2");
  EXPECT_EQ(got[0].OrigClOrdID, "CL-1");
  EXPECT_EQ(got[0].OrdStatus, "2");
  EXPECT_EQ(got[0].ResponseTo, "1");
  EXPECT_EQ(got[0].CxlRejReason, "1");
  EXPECT_EQ(got[0].Text, "Too late");
  EXPECT_EQ(got[0].Timestamp, test::kReceivedAt);
}

}  // namespace
}  // namespace fix
