/*
 * Checks which message types findHandler leaves to the session, what the logged-only handlers put
 * out, and how an undelivered record is described. The handler tests go through test::handle,
 * which frames the fields as an inbound message, runs the handler found for the type and collects
 * its lines and records. Their only<T> call then fails the test if a record has another type or
 * was handed over with another delivery mode. The undelivered records are built by hand and passed
 * straight to describeUndelivered.
 */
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
  // Unknown and empty types must get a handler too, since null means the session deals with the
  // message. "a" and "00" would come back null if the lookup ignored case or compared just the
  // first character.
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
  // A Reject without fields still gives its line, with the values left blank. The line for ZZ
  // names the type alone, so its 58=x does not show.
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
    // A Reject and a BusinessReject also go to the application's callbacks, as records the
    // queues drop.
    if (c.type == "3") {
      EXPECT_EQ(out.only<SessionReject>(Delivery::kTry).size(), 1u);
    } else if (c.type == "j") {
      EXPECT_EQ(out.only<BusinessMessageReject>(Delivery::kTry).size(), 1u);
    } else {
      EXPECT_THAT(out.records, IsEmpty());
    }
  }
}

TEST(FindHandler, RejectRecordCarriesWhatWasRefused) {
  test::Handled out = test::handle("3", "45=7|371=55|372=V|373=5|58=bad symbol|");
  const std::vector<SessionReject> r = out.only<SessionReject>(Delivery::kTry);
  ASSERT_EQ(r.size(), 1u);
  // RefSeqNum is compared as a number, while the tag and reason codes stay text, as in 373=5
  // giving "5".
  EXPECT_EQ(r[0].RefSeqNum, 7);
  EXPECT_EQ(r[0].RefTagID, "55");
  EXPECT_EQ(r[0].RefMsgType, "V");
  EXPECT_EQ(r[0].Reason, "5");
  EXPECT_EQ(r[0].Text, "bad symbol");
  EXPECT_FALSE(r[0].SessionID.empty());
}

TEST(FindHandler, BusinessRejectRecordCarriesWhatWasRefused) {
  struct Case {
    std::string fields;
    BusinessMessageReject want;
  };
  // An absent field, or a 45 that is not a number, leaves the record's default in place, and the
  // record is still handed over once.
  const std::vector<Case> cases = {
      {"45=12|372=D|379=ORD-7|380=6|58=not authorized|",
       {.RefSeqNum = 12,
        .RefMsgType = "D",
        .BusinessRejectRefID = "ORD-7",
        .BusinessRejectReason = "6",
        .Text = "not authorized"}},
      {"372=V|380=99|", {.RefMsgType = "V", .BusinessRejectReason = "99"}},
      {"45=x|", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    test::Handled out = test::handle("j", c.fields);
    const std::vector<BusinessMessageReject> r = out.only<BusinessMessageReject>(Delivery::kTry);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].RefSeqNum, c.want.RefSeqNum);
    EXPECT_EQ(r[0].RefMsgType, c.want.RefMsgType);
    EXPECT_EQ(r[0].BusinessRejectRefID, c.want.BusinessRejectRefID);
    EXPECT_EQ(r[0].BusinessRejectReason, c.want.BusinessRejectReason);
    EXPECT_EQ(r[0].Text, c.want.Text);
    EXPECT_EQ(r[0].SessionID, "ORLEQ2");
    // The message's own 52 field reads 14:30:05.000 and kReceivedAt falls 123 ms later, so a
    // record stamped from the message would fail here.
    EXPECT_EQ(r[0].Timestamp, test::kReceivedAt);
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
      {OrderStatus{.OrderID = "ORD-1", .ClOrdID = "C-1"},
       "[FIX] Order status channel full, dropping status of order C-1"},
      {OrderCancelReject{.ClOrdID = "C-2"}, ""},
      {SessionReject{.RefSeqNum = 7}, ""},
      {BusinessMessageReject{.RefSeqNum = 7}, ""},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that each case starts empty: a record that is never reported
    // must leave it so.
    std::string line;
    describeUndelivered(c.record, line);
    EXPECT_EQ(line, c.line);
  }
}

}  // namespace
}  // namespace fix
