// place-order's run in this process, with short waits, against a scripted provider that
// answers the order as each case says: which answers settle the order, what the run prints
// and the exit status it ends with, and that it logs out on the way.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "place_order.hpp"
#include "test_support.hpp"
#include "wire/framing.hpp"

namespace place_order {
namespace {

using fix::test::PeerConnection;
using fix::test::ScriptedPeer;
using fix::test::TempDir;

// The command line of a case, as the parser makes it.
Arguments arguments(const std::string& line) {
  // Splits on white space alone and knows no quoting, so an argument with a space in it cannot be
  // written in a case's line.
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  // The views point into `words`, so they are made only after the loop: a later push_back could
  // move the strings and leave the views dangling.
  ParseOutcome parsed = parseArguments(std::vector<std::string_view>(words.begin(), words.end()));
  // EXPECT and not ASSERT, because ASSERT needs a function that returns void. A line that does not
  // parse marks the test failed, yet the run still starts with the arguments as they came back.
  EXPECT_EQ(parsed.kind, ParseOutcome::Kind::Run) << line << ": " << parsed.error;
  return parsed.arguments;
}

// runPlaceOrder on a thread of its own, dialling `port`, with waits short enough for tests.
class ToolRun {
 public:
  ToolRun(int port, const std::string& line, std::map<std::string, std::string> env = {},
          const std::function<void(RunOptions&)>& adjust = {}) {
    // emplace leaves a key that is already there alone, so a case that passes one of these four
    // variables in `env` keeps its own value.
    env.emplace("FIX_STORE_DIR", store_.path());
    env.emplace("ORLEQ_HOST", "127.0.0.1");
    env.emplace("ORLEQ_PORT", std::to_string(port));
    env.emplace("ORLEQ_USE_PROXY", "false");
    options_.arguments = arguments(line);
    options_.logonWait = 3s;
    options_.positionWait = 300ms;
    options_.positionSettle = 50ms;
    options_.env = fix::test::mapEnv(std::move(env));
    options_.timings = fix::test::fastTimings();
    // Heartbeats of its own would come between the messages each case reads.
    options_.timings.heartbeatInterval = std::chrono::hours(1);
    // Comes after the defaults, so a case can override them, and before the thread starts, since
    // the run then uses options_ with no lock.
    if (adjust) adjust(options_);
    // The thread works on this object's options_ and out_ through `this`, so a ToolRun has to stay
    // where it was built until the run has ended.
    exit_ = std::async(std::launch::async, [this] { return runPlaceOrder(options_, out_); });
  }
  ~ToolRun() {
    // A test that stops early at an ASSERT still waits here, so the thread never outlives the
    // members it uses. Once exitStatus() has taken the result the future is no longer valid, and
    // waiting on it would be undefined behaviour.
    if (exit_.valid()) exit_.wait();
  }
  RunOptions& options() { return options_; }

  // The exit status, or -1 when the run has not ended within the limit.
  int exitStatus(std::chrono::milliseconds limit = 10s) {
    // A time-out leaves the future as it was, so a later call may wait again. After a status has
    // been returned there must be no second call, because get() gives up the shared state.
    if (exit_.wait_for(limit) != std::future_status::ready) return -1;
    return exit_.get();
  }
  // Only once the run has ended.
  std::vector<std::string> lines() const {
    // out_ is written by the run's thread without a lock, so exitStatus() has to return the status
    // first. getline drops the line ends and adds no empty entry after the last one, which lets
    // the tests find the result at size() - 2, just before "Logged out".
    std::vector<std::string> out;
    std::istringstream in(out_.str());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::string text() const { return out_.str(); }

 private:
  TempDir store_;
  RunOptions options_;
  std::ostringstream out_;
  std::future<int> exit_;
};

// The provider's side of ORLEQ1 (CompIDs ORLEQ → ORLEQ1) over one accepted connection.
class Provider {
 public:
  int port() const { return peer_.port(); }

  // Has to come first in a case: conn_ is null until the accept here, and send(), await() and
  // nextType() use it unchecked. The answer agrees to no encryption (98=0) and a 30 second
  // heartbeat interval (108=30).
  bool logon() {
    conn_ = peer_.accept();
    if (!conn_ || !await("A")) return false;
    return send("A", "98=0|108=30|");
  }
  bool send(std::string_view type, std::string_view fields) {
    // seq_ is raised before use, so the Logon answer carries 34=1 and the first message after it
    // 34=2. The CompIDs are seen from the provider's side, with ORLEQ as the sender. `fields`
    // brings its own closing '|'.
    return conn_->send(fix::test::peerMessage(fmt::format(
        "35={}|49=ORLEQ|56=ORLEQ1|34={}|52=20261217-09:30:00.000|{}", type, ++seq_, fields)));
  }
  // Reads until a message of this type; nullopt on time-out or close.
  std::optional<std::string> await(std::string_view type) {
    // Messages of other types are read and dropped, so this shows that a message came but not that
    // it came next; nextType() is for that. The 5 s start anew with each message read.
    while (std::optional<std::string> m = conn_->readMessage(5s))
      if (fix::extractTag(*m, "35") == type) return m;
    return std::nullopt;
  }
  // The type of the next message read.
  std::string nextType() {
    // Skips nothing, so a test that expects "5" here proves that the run sent no other message
    // before its Logout. "(none)" is no message type and so fails the comparison readably when
    // nothing arrives.
    std::optional<std::string> m = conn_->readMessage(5s);
    return m ? std::string(fix::extractTag(*m, "35")) : "(none)";
  }

 private:
  ScriptedPeer peer_;
  std::unique_ptr<PeerConnection> conn_;
  int64_t seq_ = 0;
};

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
  // again and the loop ends. `from` must not be empty, as an empty string would be found without
  // end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Compares only the start, so a test can leave out the parts of a line it does not fix, such as
// the number in a ClOrdID.
bool hasLine(const std::vector<std::string>& lines, std::string_view start) {
  for (const auto& l : lines)
    if (l.starts_with(start)) return true;
  return false;
}

// An execution report of the order: {id} is its ClOrdID.
std::string report(std::string_view execType, std::string_view ordStatus, std::string_view rest) {
  // The doubled braces leave a literal {id} for replaceAll to fill in once the order has arrived.
  // The ExecID is built from both codes: report("F", "2", ...) gives
  // "8|37=P-1|11={id}|17=X-F2|150=F|39=2|...", so the reports of one case differ in tag 17 as long
  // as their codes do. 54=1 is fixed, so this serves buy orders only.
  return fmt::format("8|37=P-1|11={{id}}|17=X-{}{}|150={}|39={}|55=XAUUSD|54=1|{}", execType,
                     ordStatus, execType, ordStatus, rest);
}

struct AnswerCase {
  std::string name;
  std::string line;  // the command line
  // What the provider sends once it has the order: "<MsgType>|<fields>", {id} its ClOrdID.
  std::vector<std::string> answers;
  int exit;
  // Compared in full with the next-to-last line, unlike wantLines, which match by their start.
  std::string result;
  std::vector<std::string> wantLines;  // the start of lines that must be there; {id} the ClOrdID
};

TEST(PlaceOrderRun, TheAnswersSettleTheOrderAndTheExitStatus) {
  const std::string market = "--side buy --qty 1 --symbol XAUUSD --type market";
  const std::string limit = "--side buy --qty 1 --symbol XAUUSD --type limit --price 2600";
  // The quantities of an order for 1 that has no fill yet: 151 (left) is 1, 14 (filled) is 0. The
  // case that orders 2 writes its own figures.
  const std::string fresh = "32=0|31=0|151=1|14=0|6=0|";
  // The same NEW report settles a limit order, which then rests, but not a market order, which
  // waits on and ends with no final answer. A cancel is judged by what was filled before it: with
  // 14=0 the exit is kExitRejected, while 0.5 filled out of 2 (151=1.5, then 151=0 with 14=0.5
  // kept) gives kExitDone. The rejects say 45=2 because the run's Logon is its message 1 and the
  // order its message 2; that number alone is enough to tie a reject to the order.
  const std::vector<AnswerCase> cases = {
      {"a market order filled",
       market,
       {report("0", "0", fresh), report("F", "2", "32=1|31=2650.5|151=0|14=1|6=2650.5|")},
       kExitDone,
       "Result: filled (exit 0)",
       {"Report: ExecType=NEW OrdStatus=NEW ClOrdID=ORLEQ1-",
        "Report: ExecType=FILLED OrdStatus=FILLED ClOrdID=ORLEQ1-", "Order: ClOrdID=ORLEQ1-"}},
      {"a market order rejected",
       market,
       {report("8", "8", "32=0|31=0|151=0|14=0|6=0|58=Unknown symbol|")},
       kExitRejected,
       "Result: rejected (exit 1)",
       {"Report: ExecType=REJECTED OrdStatus=REJECTED"}},
      {"a limit order accepted rests",
       limit,
       {report("0", "0", fresh)},
       kExitDone,
       "Result: resting (exit 0)",
       {"Report: ExecType=NEW OrdStatus=NEW"}},
      {"an IOC limit order canceled unfilled",
       limit + " --tif ioc",
       {report("0", "0", fresh), report("4", "4", "32=0|31=0|151=0|14=0|6=0|")},
       kExitRejected,
       "Result: ended without a fill: CANCELED (exit 1)",
       {"Report: ExecType=CANCELED OrdStatus=CANCELED"}},
      {"an IOC limit order filled in part, the rest canceled",
       "--side buy --qty 2 --symbol XAUUSD --type limit --price 2600 --tif ioc",
       {report("0", "0", "32=0|31=0|151=2|14=0|6=0|"),
        report("F", "1", "32=0.5|31=2600|151=1.5|14=0.5|6=2600|"),
        report("4", "4", "32=0|31=0|151=0|14=0.5|6=2600|")},
       kExitDone,
       "Result: partially filled, then CANCELED (exit 0)",
       {"Report: ExecType=FILLED OrdStatus=PARTIALLY_FILLED", "Report: ExecType=CANCELED"}},
      {"a market order accepted and never filled",
       market + " --wait 0.3",
       {report("0", "0", fresh)},
       kExitNoAnswer,
       "Result: no final answer (exit 3)",
       {"No final answer within 0.3 s"}},
      {"another order's report is not this order's answer",
       market + " --wait 0.3",
       {replaceAll(report("F", "2", "32=1|31=1|151=0|14=1|6=1|"), "{id}", "SOMEONE-ELSE")},
       kExitNoAnswer,
       "Result: no final answer (exit 3)",
       {}},
      {"the order refused by the session",
       market,
       {"3|45=2|371=38|372=D|373=5|58=Value is incorrect|"},
       kExitRejected,
       "Result: rejected by the session (exit 1)",
       {"Session reject: RefMsgType=D RefSeqNum=2 RefTagID=38 Reason=5 "
        "Text=\"Value is incorrect\""}},
      {"the order refused by a business reject that names it",
       market,
       {"j|45=2|372=D|379={id}|380=6|58=Account not authorized|"},
       kExitRejected,
       "Result: rejected by the counterparty (exit 1)",
       {"Business reject: RefMsgType=D RefSeqNum=2 BusinessRejectRefID={id} Reason=6 "
        "(NOT_AUTHORIZED) Text=\"Account not authorized\"",
        "Order: ClOrdID={id} OrdStatus=REJECTED"}},
      {"the order refused by a business reject that gives only its number",
       market,
       {"j|45=2|372=D|380=5|58=Missing field|"},
       kExitRejected,
       "Result: rejected by the counterparty (exit 1)",
       {"Business reject: RefMsgType=D RefSeqNum=2 BusinessRejectRefID= Reason=5 "
        "(CONDITIONALLY_REQUIRED_FIELD_MISSING) Text=\"Missing field\"",
        "Order: ClOrdID={id} OrdStatus=REJECTED BUY 1 XAUUSD MARKET CumQty=0 LeavesQty=0 AvgPx=0 "
        "Text=\"Missing field\""}},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    fix::test::LogCapture log;
    // Declared before `run` and so destroyed after it: when an ASSERT leaves the loop body,
    // ~ToolRun waits for the run while the provider's connection still exists.
    Provider provider;
    ToolRun run(provider.port(), c.line);
    ASSERT_TRUE(provider.logon());
    std::optional<std::string> order = provider.await("D");
    ASSERT_TRUE(order.has_value());
    const std::string id(fix::extractTag(*order, "11"));
    for (const std::string& answer : c.answers) {
      // The text before the first '|' is the message type and the rest its fields: "8|37=P-1|..."
      // is sent as type 8 with fields from 37 on. {id} can be filled in only now, since the run
      // makes the ClOrdID itself.
      const size_t bar = answer.find('|');
      ASSERT_TRUE(
          provider.send(answer.substr(0, bar), replaceAll(answer.substr(bar + 1), "{id}", id)));
    }
    // Without an account no position is asked for: the next word is the Logout.
    EXPECT_EQ(provider.nextType(), "5");
    // Waits for the end of the run, which has to happen before lines() reads the output.
    EXPECT_EQ(run.exitStatus(), c.exit) << run.text() << log.dump();
    const std::vector<std::string> lines = run.lines();
    ASSERT_FALSE(lines.empty());
    // The space after the id keeps a longer id with the same beginning from matching.
    EXPECT_TRUE(hasLine(lines, "Order sent: ClOrdID=" + id + " ")) << run.text();
    for (const std::string& want : c.wantLines)
      EXPECT_TRUE(hasLine(lines, replaceAll(want, "{id}", id))) << want << "\n" << run.text();
    EXPECT_TRUE(hasLine(lines, "Positions: not requested: no account")) << run.text();
    EXPECT_EQ(lines[lines.size() - 2], c.result) << run.text();
    EXPECT_EQ(lines.back(), "Logged out");
  }
}

TEST(PlaceOrderRun, AQuantityTheGatewayRefusesSendsNothing) {
  fix::test::LogCapture log;
  Provider provider;
  // The account is set on purpose: without one no position would be requested anyway, and the
  // Logout coming next would say nothing about the refusal.
  ToolRun run(provider.port(), "--side buy --qty 0 --symbol XAUUSD --type market",
              {{"ORLEQ_TRADING_ACCOUNT", "DEMO"}});
  ASSERT_TRUE(provider.logon());
  // Neither the order nor a position request: the Logout comes next.
  EXPECT_EQ(provider.nextType(), "5");
  EXPECT_EQ(run.exitStatus(), kExitRejected) << log.dump();
  const std::vector<std::string> lines = run.lines();
  EXPECT_TRUE(hasLine(lines, "Refused by the gateway, nothing sent: invalid quantity"))
      << run.text();
  // "Position" without a colon covers both the "Position: " lines and the "Positions: " ones.
  EXPECT_FALSE(hasLine(lines, "Position")) << run.text();
  EXPECT_EQ(lines[lines.size() - 2], "Result: refused (exit 1)");
}

TEST(PlaceOrderRun, PositionsOfTheSymbolFollowTheFinalState) {
  fix::test::LogCapture log;
  Provider provider;
  // Two accounts are given, and the checks of tag 1 in the order and in the position request show
  // that --account wins over the environment.
  ToolRun run(provider.port(), "--side sell --qty 2 --symbol XAUUSD --type market --account ACC",
              {{"ORLEQ_TRADING_ACCOUNT", "DEMO"}});
  ASSERT_TRUE(provider.logon());
  std::optional<std::string> order = provider.await("D");
  ASSERT_TRUE(order.has_value());
  EXPECT_EQ(fix::extractTag(*order, "1"), "ACC");
  const std::string id(fix::extractTag(*order, "11"));
  // Reports the whole fill at once, with no NEW report before it; this alone has to settle the
  // order and lead to the position request.
  ASSERT_TRUE(provider.send(
      "8", fmt::format("37=P-1|11={}|17=X-1|150=F|39=2|55=XAUUSD|54=2|32=2|31=2649.5|151=0|14=2|"
                       "6=2649.5|",
                       id)));
  std::optional<std::string> request = provider.await("AN");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(fix::extractTag(*request, "1"), "ACC");
  EXPECT_EQ(fix::extractTag(*request, "55"), "XAUUSD");
  const std::string posReqID(fix::extractTag(*request, "710"));
  // Accepts the request (728=0, 729=0) and announces two reports in 727. Three are sent below, but
  // the last one carries the ID of another request and does not belong to the count.
  ASSERT_TRUE(provider.send("AO", fmt::format("721=R-1|710={}|727=2|728=0|729=0|", posReqID)));
  // Another symbol, and a report of another request, are not listed.
  for (const auto& [reqID, symbol, longQty, shortQty] :
       std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {posReqID, "XAUUSD", "0", "2"},
           {posReqID, "EURUSD", "3", "0"},
           {"OLD-REQUEST", "XAUUSD", "9", "0"}})
    ASSERT_TRUE(provider.send(
        "AP", fmt::format("721=R-1|710={}|728=0|715=20261217|1=ACC|55={}|730=2649.5|702=1|"
                          "703=TQ|704={}|705={}|",
                          reqID, symbol, longQty, shortQty)));
  EXPECT_EQ(provider.nextType(), "5");
  EXPECT_EQ(run.exitStatus(), kExitDone) << log.dump();
  const std::vector<std::string> lines = run.lines();
  std::vector<std::string> positions;
  for (const auto& l : lines)
    if (l.starts_with("Position")) positions.push_back(l);
  // Comparing the whole list also catches a line too many. The one line expected comes from long 0
  // (704) and short 2 (705), printed as SELL 2; the EURUSD report and the 9 of OLD-REQUEST must
  // leave no trace.
  EXPECT_EQ(positions, std::vector<std::string>{"Position: XAUUSD SELL 2 @ 2649.5 Account=ACC"})
      << run.text();
}

TEST(PlaceOrderRun, NoPositionReportIsNoPosition) {
  fix::test::LogCapture log;
  Provider provider;
  ToolRun run(provider.port(), "--side buy --qty 1 --symbol XAUUSD --type limit --price 100",
              {{"ORLEQ_TRADING_ACCOUNT", "DEMO"}});
  ASSERT_TRUE(provider.logon());
  std::optional<std::string> order = provider.await("D");
  ASSERT_TRUE(order.has_value());
  ASSERT_TRUE(provider.send(
      "8", fmt::format("37=P-1|11={}|17=X-1|150=0|39=0|55=XAUUSD|54=1|32=0|31=0|151=1|14=0|6=0|",
                       fix::extractTag(*order, "11"))));
  std::optional<std::string> request = provider.await("AN");
  ASSERT_TRUE(request.has_value());
  // With no --account on the command line, the account comes from ORLEQ_TRADING_ACCOUNT.
  EXPECT_EQ(fix::extractTag(*request, "1"), "DEMO");
  // 728=2 says that no positions match and 727=0 that no report will follow, so no AP message is
  // sent. The run must print this as "none" and still end with the status of the resting order.
  ASSERT_TRUE(provider.send(
      "AO", fmt::format("721=R-1|710={}|727=0|728=2|729=0|", fix::extractTag(*request, "710"))));
  EXPECT_EQ(provider.nextType(), "5");
  EXPECT_EQ(run.exitStatus(), kExitDone) << log.dump();
  const std::vector<std::string> lines = run.lines();
  EXPECT_TRUE(hasLine(lines, "Order: ClOrdID=")) << run.text();
  EXPECT_TRUE(hasLine(lines, "Position: none in XAUUSD (Account=DEMO)")) << run.text();
}

// Refused by the session (35=3) or by the application (35=j, as a counterparty that has no
// position service answers).
TEST(PlaceOrderRun, APositionRequestTheCounterpartyRejectsEndsTheWaitForPositions) {
  struct Case {
    std::string type;
    std::string fields;  // {seq}: the request's MsgSeqNum
    std::string line;
  };
  // The expected lines say RefSeqNum=3 outright: Logon 1, order 2, position request 3. {seq} is
  // taken from the request itself, so one more message sent by the run before it would make the
  // two differ.
  const std::vector<Case> cases = {
      {"3", "45={seq}|372=AN|373=11|58=Invalid MsgType|",
       "Session reject: RefMsgType=AN RefSeqNum=3 Reason=11 Text=\"Invalid MsgType\""},
      {"j", "45={seq}|372=AN|380=3|58=No positions here|",
       "Business reject: RefMsgType=AN RefSeqNum=3 BusinessRejectRefID= Reason=3 "
       "(UNSUPPORTED_MESSAGE_TYPE) Text=\"No positions here\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    fix::test::LogCapture log;
    Provider provider;
    // Waiting the whole time for positions would outlast the limit on the run below.
    ToolRun run(provider.port(), "--side buy --qty 1 --symbol XAUUSD --type limit --price 100",
                {{"ORLEQ_TRADING_ACCOUNT", "DEMO"}}, [](RunOptions& o) { o.positionWait = 30s; });
    ASSERT_TRUE(provider.logon());
    std::optional<std::string> order = provider.await("D");
    ASSERT_TRUE(order.has_value());
    ASSERT_TRUE(provider.send(
        "8", fmt::format("37=P-1|11={}|17=X-1|150=0|39=0|55=XAUUSD|54=1|32=0|31=0|151=1|14=0|6=0|",
                         fix::extractTag(*order, "11"))));
    std::optional<std::string> request = provider.await("AN");
    ASSERT_TRUE(request.has_value());
    ASSERT_TRUE(
        provider.send(c.type, replaceAll(c.fields, "{seq}", fix::extractTag(*request, "34"))));
    EXPECT_EQ(provider.nextType(), "5");
    // A run that ignored the reject would still be in its 30 s wait when these 10 s are over, and
    // -1 would come back. kExitDone shows that a refused position request does not change the
    // status the order earned.
    EXPECT_EQ(run.exitStatus(10s), kExitDone) << log.dump();
    const std::vector<std::string> lines = run.lines();
    EXPECT_TRUE(hasLine(lines, c.line)) << run.text();
    EXPECT_TRUE(hasLine(lines, "Positions: the request was rejected")) << run.text();
    // The colon and space matter: the "Positions: the request was rejected" line checked above
    // would match a bare "Position".
    EXPECT_FALSE(hasLine(lines, "Position: ")) << run.text();
  }
}

TEST(PlaceOrderRun, NoLogonEndsTheRunWithStatusTwo) {
  // A port that refuses: the connect fails at once, long before the logon wait is out.
  {
    fix::test::LogCapture log;
    fix::test::ClosedPort closed;
    ToolRun run(closed.port(), "--side buy --qty 1 --symbol XAUUSD --type market");
    EXPECT_EQ(run.exitStatus(), kExitNoSession) << log.dump();
    EXPECT_TRUE(hasLine(run.lines(), "Logon to ORLEQ1 failed (status DISCONNECTED)")) << run.text();
  }
  // A provider that takes the connection and never answers the Logon: the run's own wait ends
  // it, shorter here than the gateway's wait for the answer.
  {
    fix::test::LogCapture log;
    ScriptedPeer silent;
    ToolRun run(silent.port(), "--side buy --qty 1 --symbol XAUUSD --type market", {},
                [](RunOptions& o) { o.logonWait = 200ms; });
    // `conn` is held until the end of the block, as dropping it would close the connection and the
    // run would end for that reason instead of on its own logonWait.
    std::unique_ptr<PeerConnection> conn = silent.accept();
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(run.exitStatus(), kExitNoSession) << log.dump();
    // The status is CONNECTED because the TCP connection stands and only the answer to the Logon
    // is lacking; 0.2 s is the logonWait of 200 ms set above.
    EXPECT_TRUE(hasLine(run.lines(), "Not logged on to ORLEQ1 within 0.2 s (status CONNECTED)"))
        << run.text();
  }
  // A session the gateway does not have.
  {
    fix::test::LogCapture log;
    // No provider is set up here and port 1 merely fills the setting: the run has to end on the
    // session name.
    ToolRun run(1, "--side buy --qty 1 --symbol XAUUSD --type market --session NOPE");
    EXPECT_EQ(run.exitStatus(), kExitNoSession);
    EXPECT_TRUE(hasLine(run.lines(), "Unknown session NOPE (the gateway has ")) << run.text();
  }
}

}  // namespace
}  // namespace place_order
