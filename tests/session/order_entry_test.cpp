// Order entry against a scripted provider: what goes on the wire, what is refused before it,
// and how the provider's answers move the order table and reach the queues.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "manual_clock.hpp"
#include "orders/order_table.hpp"
#include "session_fixture.hpp"

namespace fix::test {
namespace {

using namespace std::chrono_literals;

// Each test here begins logged in, with a trading account configured that requests can fall back
// on when they name none.
class OrderEntry : public ScriptedSession {
 protected:
  void SetUp() override {
    start({{"ORLEQ_TRADING_ACCOUNT", "ACC-1"}});
    logon();
  }

  // The fields of a message after the standard header (35 49 56 34 52), '|' for SOH, without
  // the trailer.
  static std::string ownFields(const std::string& msg) {
    // Example: "...|52=T|11=X|55=Y|10=123|" gives "11=X|55=Y|". This relies on 52 being the last
    // header field.
    std::string shown = bars(msg);
    size_t at = shown.find("|52=");
    // Starting one past the bar in front of 52 finds the bar that ends its value; the added 1
    // steps over that bar too.
    at = shown.find('|', at + 1) + 1;
    return shown.substr(at, shown.rfind("10=") - at);
  }

  // Takes up to n records. A wait that runs out returns what has come so far, so callers assert
  // the size before they index.
  template <typename T>
  std::vector<T> takeAll(BoundedQueue<T>& queue, size_t n) {
    std::vector<T> out;
    while (out.size() < n) {
      // The five seconds apply to each record, not to the whole call.
      std::optional<T> r = queue.takeFor(5s);
      if (!r) break;
      out.push_back(std::move(*r));
    }
    return out;
  }
};

// Type stays at its default and ClOrdID is left unset, so the gateway has to make the ID itself.
NewOrder marketBuy(double qty = 1) {
  NewOrder o;
  o.Symbol = "XAUUSD";
  o.side = Side::Buy;
  o.OrderQty = qty;
  return o;
}

TEST_F(OrderEntry, RefusedRequestsUseNoNumberAndSendNothing) {
  // Starts from a valid limit order and applies one change, so a refusal can be put down to that
  // change.
  auto limit = [](std::function<void(NewOrder&)> change) {
    NewOrder o = marketBuy();
    o.Type = OrdType::Limit;
    o.Price = 2600;
    change(o);
    return o;
  };
  struct Case {
    std::string what;
    // Held as a function so that the request runs inside the loop below, after the numbers to
    // compare with have been read.
    std::function<Error()> request;
    ErrorCode code = ErrorCode::kConfiguration;
  };
  const std::vector<Case> cases = {
      {"zero quantity", [&] { return gw->SendOrder("ORLEQ2", marketBuy(0)).err; }},
      {"negative quantity", [&] { return gw->SendOrder("ORLEQ2", marketBuy(-2)).err; }},
      {"limit without price",
       [&] { return gw->SendOrder("ORLEQ2", limit([](NewOrder& o) { o.Price.reset(); })).err; }},
      {"stop without stop price",
       [&] {
         return gw
             ->SendOrder("ORLEQ2", limit([](NewOrder& o) {
                           // A stop order needs no limit price, so the price the helper set is
                           // removed and the missing stop price is the one thing wrong.
                           o.Type = OrdType::Stop;
                           o.Price.reset();
                         }))
             .err;
       }},
      {"unknown side",
       [&] { return gw->SendOrder("ORLEQ2", limit([](NewOrder& o) { o.side = Side{'x'}; })).err; }},
      {"symbol smuggling a field",
       [&] {
         return gw
             ->SendOrder("ORLEQ2", limit([](NewOrder& o) {
                           // Sent as it stands, this symbol would end field 55 after XAUUSD and
                           // add a field 1 with the value B. The literal is split so that the 1
                           // does not become part of the hex escape.
                           o.Symbol =
                               "XAUUSD\x01"
                               "1=B";
                         }))
             .err;
       }},
      {"cancel of an order nobody knows, without symbol and side",
       [&] { return gw->CancelOrder("ORLEQ2", OrderCancel{.OrigClOrdID = "nobody"}).err; }},
      {"replace without the order to replace",
       [&] { return gw->ReplaceOrder("ORLEQ2", OrderReplace{.Price = 2600}).err; }},
      {"status of an empty ClOrdID",
       [&] { return gw->RequestOrderStatus("ORLEQ2", OrderStatusQuery{}).err; }},
      {"positions for an account with SOH",
       [&] { return gw->RequestPositions("ORLEQ2", PositionQuery{.Account = "A\x01"}).err; }},
      {"trades of a symbol with a line feed",
       [&] { return gw->RequestTradeCaptureReports("ORLEQ2", TradeQuery{.Symbol = "X\n"}).err; }},
      {"unknown session", [&] { return gw->SendOrder("NOPE", marketBuy()).err; }},
  };
  // Read after the logon in SetUp, so the Logon's own number is already counted.
  const SessionInfo before = info();
  const size_t journaled = journal().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.request().code(), c.code);
  }
  EXPECT_EQ(info().OutSeqNum, before.OutSeqNum);
  EXPECT_EQ(journal().size(), journaled);
  // The next message the provider sees carries the very next number: nothing went between.
  ASSERT_FALSE(gw->SendOrder("ORLEQ2", marketBuy()).err);
  // The counters are the gateway's own account; this checks the same from the provider's side,
  // where a stray message would have used up the number.
  auto order = expectFromGateway("D");
  ASSERT_TRUE(order);
  EXPECT_EQ(extractTag(*order, "34"), std::to_string(before.OutSeqNum + 1));
}

TEST_F(OrderEntry, NothingIsSentWhileLoggedOut) {
  ASSERT_FALSE(gw->Disconnect("ORLEQ2"));
  ASSERT_TRUE(waitStatus("DISCONNECTED"));
  // Read after Disconnect, whose Logout takes a number itself; a value from before it would differ
  // even with both requests refused.
  const int64_t out = info().OutSeqNum;
  // The code is kState, not kConfiguration: the order is valid and it is the session that cannot
  // take it now.
  EXPECT_EQ(gw->SendOrder("ORLEQ2", marketBuy()).err.code(), ErrorCode::kState);
  EXPECT_EQ(gw->RequestPositions("ORLEQ2", {}).err.code(), ErrorCode::kState);
  EXPECT_EQ(info().OutSeqNum, out);
}

TEST_F(OrderEntry, AnOrderGoesOutAndItsReportsMoveIt) {
  NewOrder limit = marketBuy(2);
  limit.Type = OrdType::Limit;
  limit.Price = 2600.5;
  limit.TransactTime = WallTime(std::chrono::milliseconds(1797500000125));
  Result<std::string> id = gw->SendOrder("ORLEQ2", limit);
  ASSERT_FALSE(id.err) << id.err.message();
  EXPECT_THAT(*id.value, ::testing::MatchesRegex("ORLEQ2-[0-9]{8}-1"));
  auto sent = expectFromGateway("D");
  ASSERT_TRUE(sent);
  EXPECT_EQ(ownFields(*sent), "11=" + *id.value +
                                  "|1=ACC-1|55=XAUUSD|54=1|60=20261217-09:33:20.125|38=2|40=2|"
                                  "44=2600.5|59=0|");
  EXPECT_EQ(gw->GetOrder("ORLEQ2", *id.value).value.get().OrdStatus, "A");
  // A caller's own ClOrdID may not be used twice.
  NewOrder again = marketBuy();
  again.ClOrdID = *id.value;
  EXPECT_EQ(gw->SendOrder("ORLEQ2", again).err.code(), ErrorCode::kConfiguration);

  const std::string cl = *id.value;
  conn->send(fromPeer("8", "37=P-1|11=" + cl +
                               "|17=E1|150=0|39=0|55=XAUUSD|54=1|38=2|32=0|31=0|"
                               "14=0|151=2|6=0|"));
  conn->send(fromPeer("8", "37=P-1|11=" + cl +
                               "|17=E2|150=F|39=1|55=XAUUSD|54=1|38=2|32=0.5|"
                               "31=2600.5|14=0.5|151=1.5|6=2600.5|"));
  // Another system's order on the same account: a record, but no order of ours.
  conn->send(fromPeer("8", "37=P-9|11=THEIRS|17=E3|150=0|39=0|55=XAUUSD|54=2|14=0|151=1|6=0|"));
  const auto reports = takeAll(gw->GetExecutionReports(), 3);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[1].ClOrdID, cl);
  EXPECT_EQ(reports[1].OrdStatus, "1");
  EXPECT_DOUBLE_EQ(reports[1].LeavesQty, 1.5);
  EXPECT_EQ(reports[2].ClOrdID, "THEIRS");
  EXPECT_EQ(reports[2].SessionID, "ORLEQ2");

  const auto statuses = takeAll(gw->GetOrderStatuses(), 2);
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].OrdStatus, "0");
  EXPECT_EQ(statuses[1].OrdStatus, "1");
  EXPECT_EQ(statuses[1].OrderID, "P-1");
  EXPECT_DOUBLE_EQ(statuses[1].CumQty, 0.5);
  EXPECT_EQ(statuses[1].Account, "ACC-1");
  EXPECT_FALSE(gw->GetOrderStatuses().tryTake());  // nothing for the other system's order
  EXPECT_EQ(gw->GetOrders("ORLEQ2").size(), 1u);

  // A cancel names the order, and the provider refuses it: the order stays as it was.
  Result<std::string> cancel = gw->CancelOrder("ORLEQ2", OrderCancel{.OrigClOrdID = cl});
  ASSERT_FALSE(cancel.err) << cancel.err.message();
  auto cancelSent = expectFromGateway("F");
  ASSERT_TRUE(cancelSent);
  EXPECT_EQ(ownFields(*cancelSent).substr(0, ownFields(*cancelSent).find("|60=")),
            "41=" + cl + "|11=" + *cancel.value + "|37=P-1|1=ACC-1|55=XAUUSD|54=1");
  conn->send(
      fromPeer("9", "37=P-1|11=" + *cancel.value + "|41=" + cl + "|39=1|434=1|102=0|58=Too late|"));
  const auto refused = takeAll(gw->GetOrderStatuses(), 1);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].OrdStatus, "1");
  EXPECT_EQ(refused[0].Text, "Too late");
  // The line is written before the record is made.
  EXPECT_TRUE(
      log.contains("[FIX] OrderCancelReject from ORLEQ Market Data Feed: ClOrdID=" + *cancel.value +
                   ", OrigClOrdID=" + cl + ", OrdStatus=1, Reason=0, Text=Too late"));
}

TEST_F(OrderEntry, PositionAndTradeRequestsCarryTheirIDs) {
  Result<std::string> pos = gw->RequestPositions("ORLEQ2", PositionQuery{.Symbol = "XAUUSD"});
  ASSERT_FALSE(pos.err) << pos.err.message();
  auto an = expectFromGateway("AN");
  ASSERT_TRUE(an);
  EXPECT_EQ(extractTag(*an, "710"), *pos.value);
  // The query names no account, so the configured one is sent.
  EXPECT_EQ(extractTag(*an, "1"), "ACC-1");
  EXPECT_EQ(extractTag(*an, "55"), "XAUUSD");

  Result<std::string> trades =
      gw->RequestTradeCaptureReports("ORLEQ2", TradeQuery{.TradeRequestID = "mine"});
  ASSERT_FALSE(trades.err);
  // An ID the caller supplies is used and returned as it is, in place of a generated one.
  EXPECT_EQ(*trades.value, "mine");
  auto ad = expectFromGateway("AD");
  ASSERT_TRUE(ad);
  // The whole body is compared: unlike the position request, this one carries no account when the
  // query names none.
  EXPECT_EQ(ownFields(*ad), "568=mine|569=0|");
  // An order from before a restart is named with what the table cannot know, its account
  // included.
  Result<std::string> foreign = gw->CancelOrder("ORLEQ2", OrderCancel{.OrigClOrdID = "OLD-1",
                                                                      .Symbol = "XAUUSD",
                                                                      .side = Side::Sell,
                                                                      .OrderQty = 2,
                                                                      .Account = "OTHER"});
  ASSERT_FALSE(foreign.err) << foreign.err.message();
  auto f = expectFromGateway("F");
  ASSERT_TRUE(f);
  EXPECT_EQ(extractTag(*f, "41"), "OLD-1");
  // The caller's account wins over the configured ACC-1.
  EXPECT_EQ(extractTag(*f, "1"), "OTHER");
  EXPECT_EQ(extractTag(*f, "54"), "2");
  // Request IDs and ClOrdIDs come from the one counter: none repeats.
  Result<std::string> order = gw->SendOrder("ORLEQ2", marketBuy());
  ASSERT_FALSE(order.err);
  EXPECT_NE(*order.value, *pos.value);
}

// Threads sending orders under the same caller ClOrdIDs at once: each ID goes out once, the
// others are refused as used, and the journal, the record of what went out, agrees.
TEST_F(OrderEntry, EachClOrdIDGoesOutOnceWhateverTheThreads) {
  constexpr int kThreads = 8;
  constexpr int kIDs = 200;
  std::atomic<int> sent{0};
  std::atomic<int> refused{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < kIDs; ++i) {
          NewOrder o = marketBuy();
          o.ClOrdID = "MINE-" + std::to_string(i);
          Result<std::string> id = gw->SendOrder("ORLEQ2", o);
          if (!id.err) {
            ++sent;
          } else if (id.err.message() == "ClOrdID already used: " + o.ClOrdID) {
            ++refused;
          }
        }
      });
  }
  EXPECT_EQ(sent.load(), kIDs);
  EXPECT_EQ(refused.load(), kIDs * (kThreads - 1));
  std::map<std::string, int> orders;
  for (const auto& [seq, msg] : journal())
    if (extractTag(msg, "35") == "D") ++orders[std::string(extractTag(msg, "11"))];
  EXPECT_EQ(orders.size(), size_t(kIDs));
  for (const auto& [clOrdID, times] : orders) EXPECT_EQ(times, 1) << clOrdID;
}

// A finished order that made room for newer ones has left the table, but its ClOrdID went out
// all the same: it is refused, as while the order was there.
TEST(OrderEntryAtTheCap, AClOrdIDStaysUsedAfterItsOrderMadeRoom) {
  LogCapture log;
  FakeSessionGateway s(quietTimings());
  s.logOn();
  FIXGateway& gw = s.gateway();
  NewOrder first = marketBuy();
  first.ClOrdID = "FIRST";
  ASSERT_FALSE(gw.SendOrder("ORLEQ2", first).err);
  s.stream->feed(s.fromPeer("8",
                            "37=P-1|11=FIRST|17=E1|150=F|39=2|55=XAUUSD|54=1|38=1|32=1|31=2600|"
                            "14=1|151=0|6=2600|"));
  ASSERT_TRUE(s.settle());
  Result<OrderStatus> filled = gw.GetOrder("ORLEQ2", "FIRST");
  ASSERT_FALSE(filled.err);
  EXPECT_EQ(filled.value.get().OrdStatus, "2");
  for (size_t i = 0; i < OrderTable::kMaxOrders; ++i) {
    Result<std::string> id = gw.SendOrder("ORLEQ2", marketBuy());
    ASSERT_FALSE(id.err) << id.err.message();
  }
  EXPECT_TRUE(gw.GetOrder("ORLEQ2", "FIRST").err);  // the room made
  Result<std::string> again = gw.SendOrder("ORLEQ2", first);
  ASSERT_TRUE(again.err);
  EXPECT_EQ(again.err.code(), ErrorCode::kConfiguration);
  EXPECT_EQ(again.err.message(), "ClOrdID already used: FIRST");
}

// Orders older than the session's limit are not sent again when the provider asks: a venue
// that refuses stale PossDup orders gets a gap fill instead.
class OrderResend : public ScriptedSession, public ::testing::WithParamInterface<bool> {};

TEST_P(OrderResend, StaleOrdersAreGapFilledWhenTheSessionSaysSo) {
  const bool limited = GetParam();
  auto clock = std::make_shared<ManualClock>(WallTime(std::chrono::seconds(1797500000)));
  std::map<std::string, std::string> env;
  if (limited) env["ORLEQ_ORDER_RESEND_MAX_AGE"] = "30s";
  SessionEnvironment seams;
  seams.clock = clock;
  start(env, std::nullopt, seams);
  logon();
  ASSERT_FALSE(gw->SendOrder("ORLEQ2", marketBuy()).err);
  auto order = expectFromGateway("D");
  ASSERT_TRUE(order);
  const std::string seq(extractTag(*order, "34"));
  clock->advance(31s);
  conn->send(fromPeer("2", "7=" + seq + "|16=" + seq + "|"));
  if (limited) {
    auto fill = expectFromGateway("4");
    ASSERT_TRUE(fill);
    EXPECT_EQ(extractTag(*fill, "34"), seq);
    // The line is written before the gap fill.
    EXPECT_TRUE(
        log.contains("[FIX] Message " + seq + " is an order older than 30.0s, sending GapFill"));
  } else {
    auto copy = expectFromGateway("D");
    ASSERT_TRUE(copy);
    EXPECT_EQ(extractTag(*copy, "43"), "Y");
    EXPECT_EQ(extractTag(*copy, "11"), extractTag(*order, "11"));
  }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutALimit, OrderResend, ::testing::Bool());

}  // namespace
}  // namespace fix::test
