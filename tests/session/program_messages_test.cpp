// Received messages as they are, for a program's onMessage, against a scripted provider: every
// application message in arrival order, before its record; and the BusinessMessageReject for a
// type nobody takes, only when the session asks for it.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "session_fixture.hpp"

namespace fix::test {
namespace {

using namespace std::chrono_literals;

// What reached the program, in order: "B: <fields>" for a message, "quote <symbol>" for a
// record.
class Recorder : public EventHandler {
 public:
  void onMessage(const std::string& sessionID, const MessageView& m) override {
    std::string seen = std::string(m.msgType()) + ":";
    if (m.msgType() == "B") {
      seen += " headline=" + std::string(m.field(148));
      for (const MessageView& line : m.group(33, {58, 354, 355}))
        seen += " line=" + std::string(line.field(58));
    }
    add(sessionID + " " + seen);
  }
  void onMarketData(const MarketData& quote) override { add("quote " + quote.Symbol); }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::mutex mu_;
  std::vector<std::string> events_;
};

// A program with callbacks but no onMessage of its own.
class QuotesOnly : public EventHandler {};

class ProgramMessages : public ScriptedSession {
 protected:
  // `store`: a folder of the test's own, so that each gateway starts with fresh numbers.
  void startWith(std::shared_ptr<EventHandler> handler, bool rejectUnknown,
                 const std::string& store = "store") {
    GatewayConfig config = loadConfig(mapEnv({{"FIX_STORE_DIR", dir.file(store)},
                                              {"ORLEQ_HOST", "127.0.0.1"},
                                              {"ORLEQ_PORT", std::to_string(peer.port())},
                                              {"ORLEQ_USE_PROXY", "false"}}));
    for (SessionConfig& s : config.sessions) s.RejectUnknownTypes = rejectUnknown;
    gw = makeGateway(std::move(config), timings(), {}, std::move(handler));
    logon();
  }
  std::string news() {
    return fromPeer("B", "148=Gold up|33=2|58=line one|58=line two|10000=after|");
  }
  std::string snapshot() {
    return fromPeer("W", "262=R1|55=XAUUSD|268=2|269=0|270=2650.1|271=1|269=1|270=2650.3|271=2|");
  }
  // The next message the gateway sends after the peer's TestRequest is the Heartbeat: nothing
  // was sent in between.
  void expectNothingBeforeHeartbeat() {
    conn->send(fromPeer("1", "112=probe|"));
    std::optional<std::string> next = conn->readMessage(5s);
    ASSERT_TRUE(next);
    EXPECT_EQ(extractTag(*next, "35"), "0") << bars(*next);
  }
};

TEST_F(ProgramMessages, EveryApplicationMessageComesBeforeItsRecord) {
  auto recorder = std::make_shared<Recorder>();
  startWith(recorder, false);
  // One read: a News, a snapshot, a Heartbeat, a Reject, and a second snapshot.
  // (Made one by one: the operands of a + are made in no set order, and so would their numbers.)
  std::string read = news();
  read += snapshot();
  read += fromPeer("0");
  read += fromPeer("3", "45=1|58=no|");
  read += snapshot();
  conn->send(read);
  const std::vector<std::string> want = {
      "ORLEQ2 B: headline=Gold up line=line one line=line two",
      "ORLEQ2 W:",
      "quote XAUUSD",
      "ORLEQ2 W:",
      "quote XAUUSD",
  };
  expectNothingBeforeHeartbeat();
  EXPECT_EQ(recorder->events(), want);
  // Nothing changes on the wire or in the log for a type only onMessage takes.
  EXPECT_TRUE(log.contains("[FIX] Received message type B from ORLEQ Market Data Feed"));
}

TEST_F(ProgramMessages, UnknownTypesAreRejectedOnlyWhenAskedAndNobodyTakesThem) {
  struct Case {
    std::string what;
    std::shared_ptr<EventHandler> handler;
    bool rejectUnknown;
    bool rejected;
  };
  const std::vector<Case> cases = {
      {"by default", nullptr, false, false},
      {"asked, without callbacks", nullptr, true, true},
      {"asked, with callbacks but no onMessage", std::make_shared<QuotesOnly>(), true, true},
      {"asked, with onMessage", std::make_shared<Recorder>(), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    constexpr std::string_view kRejectLine =
        "[FIX] Sent BusinessMessageReject to ORLEQ Market Data Feed: RefMsgType=B, Reason=3";
    const size_t rejectLines = log.count(kRejectLine);  // the earlier cases'
    startWith(c.handler, c.rejectUnknown, c.what);
    std::string read = snapshot();
    const std::string msg = news();
    conn->send(read + msg);
    if (c.rejected) {
      std::optional<std::string> reject = conn->readMessage(5s);
      ASSERT_TRUE(reject);
      EXPECT_EQ(extractTag(*reject, "35"), "j");
      EXPECT_EQ(extractTag(*reject, "45"), extractTag(msg, "34"));
      EXPECT_EQ(extractTag(*reject, "372"), "B");
      EXPECT_EQ(extractTag(*reject, "380"), "3");
    }
    expectNothingBeforeHeartbeat();  // and a snapshot, which has a handler, is never rejected
    EXPECT_EQ(log.count(kRejectLine), rejectLines + (c.rejected ? 1 : 0));
    gw.reset();
    conn.reset();
    peerSeq = 0;
  }
}

}  // namespace
}  // namespace fix::test
