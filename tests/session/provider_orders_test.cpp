// Orders end to end against the simulated provider (a QuickFIX acceptor that trades): fills,
// resting limits, replaces, cancels and their refusal, positions, trade reports, and a restart
// of the gateway while an order is open.
#include <gmock/gmock.h>

#include "session_fixture.hpp"

namespace fix::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSession = "ORLEQ1";

class ProviderOrders : public ::testing::Test {
 protected:
  TempDir dir;
  LogCapture log;
  std::unique_ptr<ChildProcess> provider;
  std::unique_ptr<FIXGateway> gw;
  int port = 0;

  void SetUp() override {
    provider = std::make_unique<ChildProcess>(
        std::vector<std::string>{peerBinary("provider-sim"), "--port", "0", "--rate", "20",
                                 "--seed", "7", "--dict", testDataFile("FIX44.xml")});
    ASSERT_TRUE(provider->waitForLine("provider-sim listening on 127.0.0.1:"));
    for (const std::string& l : provider->lines()) {
      const size_t at = l.rfind(':');
      if (l.rfind("provider-sim listening on", 0) == 0) port = std::stoi(l.substr(at + 1));
    }
    startGateway();
  }

  void TearDown() override {
    gw.reset();
    provider.reset();
  }

  void startGateway() {
    gw = NewFIXGateway(mapEnv({{"FIX_STORE_DIR", dir.path()},
                               {"ORLEQ_HOST", "127.0.0.1"},
                               {"ORLEQ_PORT", std::to_string(port)},
                               {"ORLEQ_USE_PROXY", "false"},
                               {"ORLEQ_TRADING_ACCOUNT", "ACC-1"}}),
                       fastTimings());
    ASSERT_FALSE(gw->Connect(std::string(kSession)));
    ASSERT_TRUE(waitStatus(*gw, std::string(kSession), "LOGGED_IN")) << log.dump();
  }

  // Waits until the order table shows the order in this state; its status then.
  std::optional<OrderStatus> waitState(const std::string& clOrdID, std::string_view ordStatus) {
    std::optional<OrderStatus> seen;
    const bool reached = eventually(
        [&] {
          Result<OrderStatus> o = gw->GetOrder(std::string(kSession), clOrdID);
          if (o.err) return false;
          seen = o.value.get();
          return seen->OrdStatus == ordStatus;
        },
        10s);
    if (!reached) {
      ADD_FAILURE() << clOrdID << " is " << (seen ? seen->OrdStatus : "unknown") << ", not "
                    << ordStatus << "\n"
                    << log.dump();
      return std::nullopt;
    }
    return seen;
  }

  std::string place(NewOrder order) {
    Result<std::string> id = gw->SendOrder(std::string(kSession), order);
    EXPECT_FALSE(id.err) << id.err.message();
    return id.err ? "" : *id.value;
  }

  template <typename T>
  std::vector<T> take(BoundedQueue<T>& queue, size_t n) {
    std::vector<T> out;
    while (out.size() < n) {
      std::optional<T> r = queue.takeFor(10s);
      if (!r) break;
      out.push_back(std::move(*r));
    }
    return out;
  }
};

NewOrder order(Side side, OrdType type = OrdType::Market, std::optional<double> price = {}) {
  NewOrder o;
  o.Symbol = "XAUUSD";
  o.side = side;
  o.OrderQty = 1;
  o.Type = type;
  o.Price = price;
  return o;
}

TEST_F(ProviderOrders, FillsRestsReplacesCancelsAndReports) {
  const std::string id(kSession);
  // A market order fills at once, at the provider's quote.
  const std::string market = place(order(Side::Buy));
  std::optional<OrderStatus> filled = waitState(market, "2");
  ASSERT_TRUE(filled);
  EXPECT_DOUBLE_EQ(filled->CumQty, 1);
  EXPECT_DOUBLE_EQ(filled->LeavesQty, 0);
  EXPECT_GT(filled->AvgPx, 2000);
  EXPECT_FALSE(filled->OrderID.empty());
  EXPECT_EQ(filled->Account, "ACC-1");

  // A limit far below the market rests; replaced above it, it fills under its new ClOrdID.
  const std::string limit = place(order(Side::Buy, OrdType::Limit, 1000));
  ASSERT_TRUE(waitState(limit, "0"));
  Result<std::string> replace =
      gw->ReplaceOrder(id, OrderReplace{.OrigClOrdID = limit, .Price = 5000});
  ASSERT_FALSE(replace.err) << replace.err.message();
  std::optional<OrderStatus> replaced = waitState(limit, "2");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->ClOrdID, *replace.value);
  EXPECT_DOUBLE_EQ(replaced->Price, 5000);

  // A resting sell limit is canceled.
  const std::string resting = place(order(Side::Sell, OrdType::Limit, 9000));
  ASSERT_TRUE(waitState(resting, "0"));
  Result<std::string> cancel = gw->CancelOrder(id, OrderCancel{.OrigClOrdID = resting});
  ASSERT_FALSE(cancel.err) << cancel.err.message();
  ASSERT_TRUE(waitState(resting, "4"));

  // A cancel of the filled order is refused with an OrderCancelReject; the order stays filled.
  Result<std::string> late = gw->CancelOrder(id, OrderCancel{.OrigClOrdID = market});
  ASSERT_FALSE(late.err);
  ASSERT_TRUE(log.waitFor("[FIX] OrderCancelReject from ORLEQ Trading Account: ClOrdID=" +
                          *late.value + ", OrigClOrdID=" + market + ", OrdStatus=2"))
      << log.dump();
  EXPECT_EQ(gw->GetOrder(id, market).value.get().OrdStatus, "2");

  // Every report became a record with the order's fields.
  std::vector<ExecutionReport> reports;
  while (std::optional<ExecutionReport> r = gw->GetExecutionReports().tryTake())
    reports.push_back(std::move(*r));
  ASSERT_FALSE(reports.empty());
  for (const ExecutionReport& r : reports) {
    EXPECT_EQ(r.SessionID, id);
    EXPECT_FALSE(r.ClOrdID.empty());
    EXPECT_FALSE(r.OrdStatus.empty());
  }
  // And every change of an order is a status record, the last one of each order its state.
  std::map<std::string, std::string> lastStatus;
  while (std::optional<OrderStatus> s = gw->GetOrderStatuses().tryTake())
    lastStatus[s->OrderID] = s->OrdStatus;
  EXPECT_EQ(lastStatus[gw->GetOrder(id, market).value.get().OrderID], "2");
  EXPECT_EQ(lastStatus[gw->GetOrder(id, resting).value.get().OrderID], "4");

  // Positions: two bought, none sold.
  Result<std::string> posReq = gw->RequestPositions(id, PositionQuery{});
  ASSERT_FALSE(posReq.err) << posReq.err.message();
  std::vector<Position> positions = take(gw->GetPositions(), 1);
  ASSERT_EQ(positions.size(), 1u) << log.dump();
  EXPECT_EQ(positions[0].PosReqID, *posReq.value);
  EXPECT_EQ(positions[0].Symbol, "XAUUSD");
  EXPECT_EQ(positions[0].Side, "BUY");
  EXPECT_DOUBLE_EQ(positions[0].Volume, 2);
  EXPECT_EQ(positions[0].Account, "ACC-1");

  // Trade reports: one per fill.
  Result<std::string> tradeReq = gw->RequestTradeCaptureReports(id, TradeQuery{});
  ASSERT_FALSE(tradeReq.err);
  std::vector<TradeCapture> trades = take(gw->GetTrades(), 2);
  ASSERT_EQ(trades.size(), 2u) << log.dump();
  std::set<std::string> clOrdIDs;
  for (const TradeCapture& t : trades) {
    EXPECT_EQ(t.Side, "BUY");
    EXPECT_DOUBLE_EQ(t.Volume, 1);
    clOrdIDs.insert(t.ClOrdID);
  }
  EXPECT_TRUE(clOrdIDs.count(market));
  EXPECT_FALSE(log.contains("[FIX] Received Reject")) << log.dump();
}

TEST_F(ProviderOrders, ARestartWithAnOpenOrderKeepsIDsUniqueAndNumbersInStep) {
  const std::string id(kSession);
  const std::string open = place(order(Side::Buy, OrdType::Limit, 1000));
  ASSERT_TRUE(waitState(open, "0"));
  const SessionInfo before = gw->GetDetailedStatus().at(id);

  // The gateway goes away without a word (no Logout) and comes back on the same store.
  gw.reset();
  startGateway();
  const SessionInfo after = gw->GetDetailedStatus().at(id);
  EXPECT_GT(after.OutSeqNum, before.OutSeqNum);

  // The new run's IDs never repeat the old run's.
  const std::string next = place(order(Side::Buy));
  EXPECT_NE(next, open);
  ASSERT_TRUE(waitState(next, "2"));

  // The open order is unknown to this run's table: named with its symbol, side and quantity,
  // it is canceled, and its reports still arrive as records.
  Result<std::string> cancel = gw->CancelOrder(
      id, OrderCancel{.OrigClOrdID = open, .Symbol = "XAUUSD", .side = Side::Buy, .OrderQty = 1});
  ASSERT_FALSE(cancel.err) << cancel.err.message();
  EXPECT_NE(*cancel.value, open);
  EXPECT_NE(*cancel.value, next);
  bool canceled = false;
  while (std::optional<ExecutionReport> r = gw->GetExecutionReports().takeFor(10s)) {
    if (r->OrigClOrdID == open && r->ExecType == "CANCELED") {
      canceled = true;
      break;
    }
  }
  EXPECT_TRUE(canceled) << log.dump();
  // Both sides stayed in step: nothing was refused as too low and nobody logged out.
  EXPECT_FALSE(log.contains("too low")) << log.dump();
  EXPECT_FALSE(log.contains("[FIX] Received Logout"));
  EXPECT_FALSE(log.contains("[FIX] Received Reject")) << log.dump();
  EXPECT_EQ(gw->GetDetailedStatus().at(id).Status, "LOGGED_IN");
}

}  // namespace
}  // namespace fix::test
