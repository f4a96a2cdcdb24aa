// What a counterparty sends beyond the usual, over fake streams: business rejects of our orders,
// texts that are not UTF-8 on their way into the status, and the application's callbacks that
// throw while handling them.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>

#include "fake_session.hpp"
#include "manual_clock.hpp"

namespace fix::test {
namespace {

using namespace std::chrono_literals;

Timings quiet() {
  Timings t = fastTimings();
  t.heartbeatInterval = 1h;
  return t;
}

// Keeps what the gateway calls back with, and lets the test wait for it. The callbacks named in
// `throwing` throw the first time they are called, after they have kept their event:
// onMarketData something that is not a std::exception, the others a std::runtime_error.
class Recorder final : public EventHandler {
 public:
  explicit Recorder(std::set<std::string> throwing = {}) : throwing_(std::move(throwing)) {}

  void onLogon(const std::string& id) override { add("onLogon", "logon " + id); }
  void onLogout(const std::string& id, const std::string&) override {
    add("onLogout", "logout " + id);
  }
  void onMarketData(const MarketData& q) override { add("onMarketData", "quote " + q.Symbol); }
  void onExecutionReport(const ExecutionReport& r) override {
    add("onExecutionReport", "report " + r.LPOrderID);
  }
  void onOrderStatus(const OrderStatus& s) override {
    add("onOrderStatus", fmt::format("status {} {} {}", s.ClOrdID, s.OrdStatus, s.Text));
  }
  void onBusinessMessageReject(const BusinessMessageReject& r) override {
    add("onBusinessMessageReject",
        fmt::format("business reject {} {} {} {} {} {}", r.SessionID, r.RefSeqNum, r.RefMsgType,
                    r.BusinessRejectRefID, r.BusinessRejectReason, r.Text));
  }

  bool waitFor(const std::string& event, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& e : events_)
        if (e == event) return true;
      return false;
    });
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void add(const std::string& callback, std::string event) {
    bool fail = false;
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(event));
      fail = throwing_.erase(callback) > 0;
    }
    cv_.notify_all();
    if (!fail) return;
    if (callback == "onMarketData") throw 42;
    throw std::runtime_error(callback + " failed");
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> throwing_;
  std::vector<std::string> events_;
};

NewOrder marketBuy() {
  NewOrder o;
  o.Symbol = "XAUUSD";
  o.side = Side::Buy;
  o.OrderQty = 1;
  return o;
}

// A 35=j names our order by its ClOrdID or by the number its NewOrderSingle went out under: the
// order is REJECTED with the counterparty's text, and an order status says so. A reject of
// anything else is handed on and changes no order.
TEST(BusinessReject, RejectsTheOrderItNames) {
  auto recorder = std::make_shared<Recorder>();
  LogCapture log;
  FakeSessionGateway s(quiet(), {}, {}, recorder);
  s.logOn();
  Result<std::string> byNumber = s.gateway().SendOrder("ORLEQ2", marketBuy());
  Result<std::string> byID = s.gateway().SendOrder("ORLEQ2", marketBuy());
  Result<std::string> untouched = s.gateway().SendOrder("ORLEQ2", marketBuy());
  ASSERT_FALSE(byNumber.err || byID.err || untouched.err);
  const auto writes = s.stream->writes();
  ASSERT_EQ(writes.size(), 4u);  // the Logon and three orders
  const std::string seqOfFirst(extractTag(writes[1], "34"));

  s.stream->feed(s.fromPeer("j", "45=" + seqOfFirst + "|372=D|380=5|58=Missing account|"));
  s.stream->feed(s.fromPeer("j", "45=999|372=D|379=" + *byID.value + "|380=6|58=Not authorized|"));
  // Our status request names the order too; its refusal leaves the order alone. So does a
  // reject of a number no order went out under.
  s.stream->feed(s.fromPeer("j", "372=H|379=" + *untouched.value + "|380=3|"));
  s.stream->feed(s.fromPeer("j", "45=1|372=A|380=3|58=later|"));
  ASSERT_TRUE(s.settle());

  const std::vector<std::string> expected = {
      "logon ORLEQ2",
      "business reject ORLEQ2 " + seqOfFirst + " D  5 Missing account",
      "status " + *byNumber.value + " 8 Missing account",
      "business reject ORLEQ2 999 D " + *byID.value + " 6 Not authorized",
      "status " + *byID.value + " 8 Not authorized",
      "business reject ORLEQ2 0 H " + *untouched.value + " 3 ",
      "business reject ORLEQ2 1 A  3 later",
  };
  EXPECT_EQ(recorder->events(), expected);
  for (const auto& [id, status, text] :
       {std::tuple{*byNumber.value, "8", "Missing account"},
        std::tuple{*byID.value, "8", "Not authorized"}, std::tuple{*untouched.value, "A", ""}}) {
    SCOPED_TRACE(id);
    Result<OrderStatus> order = s.gateway().GetOrder("ORLEQ2", id);
    ASSERT_FALSE(order.err);
    const OrderStatus& o = order.value.get();
    EXPECT_EQ(o.OrdStatus, status);
    EXPECT_EQ(o.Text, text);
    EXPECT_DOUBLE_EQ(o.LeavesQty, std::string(status) == "8" ? 0 : 1);
  }
  // The queues have the statuses too; the reject's own line is as it was.
  EXPECT_EQ(s.gateway().GetOrderStatuses().size(), 2u);
  EXPECT_EQ(log.count("[FIX] BusinessReject from ORLEQ Market Data Feed: RefMsgType=D, Reason=5, "
                      "Text=Missing account"),
            1u);
}

// A callback that throws is caught where the gateway called it: one line names the callback
// and the session, the record still reaches the queues, and the session reads on.
TEST(Callbacks, OneThatThrowsIsLoggedAndTheSessionGoesOn) {
  auto recorder = std::make_shared<Recorder>(
      std::set<std::string>{"onLogon", "onExecutionReport", "onMarketData", "onLogout"});
  LogCapture log;
  FakeSessionGateway s(quiet(), {}, {}, recorder);
  s.logOn();
  EXPECT_TRUE(log.contains(
      "[FIX] Callback onLogon of session ORLEQ2 threw: onLogon failed; the session goes on"))
      << log.dump();

  s.stream->feed(s.fromPeer("8", "37=P-1|11=X-1|17=E1|150=0|39=0|55=XAUUSD|54=1|") +
                 s.fromPeer("8", "37=P-1|11=X-1|17=E2|150=4|39=4|55=XAUUSD|54=1|") +
                 s.fromPeer("W", "55=XAUUSD|262=MD_1|269=0|270=1.25|271=5|") +
                 s.fromPeer("W", "55=XAGUSD|262=MD_2|269=0|270=22.5|271=5|"));
  ASSERT_TRUE(s.settle()) << log.dump();
  EXPECT_TRUE(
      log.contains("[FIX] Callback onExecutionReport of session ORLEQ2 threw: "
                   "onExecutionReport failed; the session goes on"));
  EXPECT_TRUE(
      log.contains("[FIX] Callback onMarketData of session ORLEQ2 threw: an exception "
                   "that is not a std::exception; the session goes on"));
  EXPECT_EQ(s.gateway().GetMarketData().size(), 2u);
  EXPECT_EQ(s.gateway().GetExecutionReports().size(), 2u);
  EXPECT_EQ(s.info().Status, "LOGGED_IN");

  s.answerLogout(s.stream);
  EXPECT_FALSE(s.gateway().Disconnect("ORLEQ2"));
  EXPECT_TRUE(log.contains(
      "[FIX] Callback onLogout of session ORLEQ2 threw: onLogout failed; the session goes on"))
      << log.dump();
  EXPECT_EQ(s.info().Status, "DISCONNECTED");
  // And it logs on again as ever.
  s.logOn();
  EXPECT_EQ(s.info().Status, "LOGGED_IN");
  const std::vector<std::string> expected = {"logon ORLEQ2", "report E1",    "report E2",
                                             "quote XAUUSD", "quote XAGUSD", "logout ORLEQ2",
                                             "logon ORLEQ2"};
  EXPECT_EQ(recorder->events(), expected);
}

// A Logout text that is not valid UTF-8, with an ESC and a BEL in it, reaches the status as valid
// UTF-8 with the control bytes shown as the log shows them; the JSON can always be written.
TEST(StatusText, PeerTextInTheStatusIsValidUtf8) {
  LogCapture log;
  auto clock = std::make_shared<ManualClock>();
  SessionEnvironment env = onClock(clock);
  env.random = [] { return 0.0; };  // no jitter: the delay after the refusal is the longest
  FakeSessionGateway s(quiet(),
                       {{"ORLEQ_RECONNECT", "true"},
                        {"ORLEQ_RECONNECT_INTERVAL", "10ms"},
                        // After the refusal the next attempt waits this long: the error stays.
                        {"ORLEQ_RECONNECT_MAX_INTERVAL", "1h"}},
                       env);
  auto stream = std::make_shared<FakeStream>();
  stream->feed(s.fromPeer("5", "58=bad \xFF\xFE end \x1B[31m\x07 caf\xC3\xA9|"));
  s.dialer->willConnect(stream);
  ASSERT_FALSE(s.gateway().Connect("ORLEQ2"));
  ASSERT_TRUE(clock->awaitTimer(std::chrono::hours(1))) << log.dump();
  ASSERT_TRUE(s.info().Supervision.has_value());

  const std::string want =
      "received Logout: bad \xEF\xBF\xBD\xEF\xBF\xBD end \\x1B[31m\\x07 caf\xC3\xA9";
  const SessionInfo info = s.info();
  EXPECT_EQ(info.Supervision->LastError, want);
  nlohmann::ordered_json j = info;
  std::string dumped;
  EXPECT_NO_THROW(dumped = j.dump());
  EXPECT_EQ(nlohmann::json::parse(dumped).at("lastError"), want);
  EXPECT_FALSE(s.gateway().Disconnect("ORLEQ2"));

  // Whatever a snapshot made elsewhere holds.
  SessionInfo made;
  made.Name = "feed \xC3";
  made.Supervision = SessionInfo::SupervisionState{1, "\xFF\x1B"};
  nlohmann::ordered_json k = made;
  EXPECT_NO_THROW(dumped = k.dump());
  EXPECT_EQ(k.at("name"), "feed \xEF\xBF\xBD");
  EXPECT_EQ(k.at("lastError"), "\xEF\xBF\xBD\\x1B");
}

}  // namespace
}  // namespace fix::test
