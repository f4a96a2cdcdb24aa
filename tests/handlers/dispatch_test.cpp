#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handler_fixture.hpp"

namespace fix {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(FindHandler, SessionLevelTypesAreLeftToTheSession) {
  for (std::string_view type : {"0", "1", "2", "4", "5", "A"})
    EXPECT_EQ(findHandler(type), nullptr) << type;
  for (std::string_view type :
       {"W", "X", "Y", "8", "9", "3", "j", "AE", "AO", "AP", "AQ", "ZZ", "", "a", "00", "W "})
    EXPECT_NE(findHandler(type), nullptr) << type;
}

TEST(FindHandler, LoggedOnlyTypes) {
  struct Case {
    std::string type;
    std::string fields;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"3", "45=7|58=bad tag|",
       "[FIX] Received Reject from ORLEQ Market Data Feed: RefSeqNum=7, Text=bad tag"},
      {"3", "", "[FIX] Received Reject from ORLEQ Market Data Feed: RefSeqNum=, Text="},
      {"j", "372=D|380=3|58=no|",
       "[FIX] BusinessReject from ORLEQ Market Data Feed: RefMsgType=D, Reason=3, Text=no"},
      {"ZZ", "58=x|", "[FIX] Received message type ZZ from ORLEQ Market Data Feed"},
      {"B", "", "[FIX] Received message type B from ORLEQ Market Data Feed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.fields);
    test::Handled out = test::handle(c.type, c.fields);
    EXPECT_THAT(out.lines, ElementsAre(c.line));
    EXPECT_THAT(out.records, IsEmpty());
  }
}

TEST(DescribeUndelivered, NamesTheLostRecord) {
  struct Case {
    Record record;
    std::string line;  // empty: the record is never reported
  };
  const std::vector<Case> cases = {
      {MarketData{.Symbol = "XAUUSD"}, "[FIX] MarketData channel full, dropping quote for XAUUSD"},
      {Position{.Symbol = "XAGUSD"}, "[FIX] Position channel full, dropping position for XAGUSD"},
      {TradeCapture{.TradeID = "T-42"}, "[FIX] Trade channel full, dropping trade T-42"},
      {ExecutionReport{.OrderID = "ORD-1"},
       "[FIX] Execution report for order ORD-1 not queued: gateway shutting down"},
      {MarketDataReject{.MDReqID = "MD_1"}, ""},
      {OrderStatus{.OrderID = "ORD-1"}, ""},
  };
  for (const auto& c : cases) {
    std::string line;
    describeUndelivered(c.record, line);
    EXPECT_EQ(line, c.line);
  }
}

}  // namespace
}  // namespace fix
