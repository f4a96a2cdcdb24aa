// Sessions of each FIX version against a scripted provider: the Logon each sends, quotes and
// orders under it, and a Logon answered, or a message after it sent, under another
// BeginString: the session ended with a Logout.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "fixgw/message.hpp"
#include "fixgw/message_view.hpp"

#include "session_fixture.hpp"

namespace fix::test {
namespace {

using namespace std::chrono_literals;

// The BeginStrings of the application messages the program was given.
struct SeenBeginStrings : EventHandler {
  std::mutex mu;
  std::vector<std::string> seen;
  void onMessage(const std::string&, const MessageView& m) override {
    std::lock_guard<std::mutex> lock(mu);
    seen.emplace_back(m.field("8"));
  }
};

class Versions : public ScriptedSession {
 protected:
  void startAs(const std::string& beginString, const std::string& applVerID,
               std::shared_ptr<EventHandler> handler = nullptr,
               std::function<void(SessionConfig&)> also = nullptr) {
    GatewayConfig config = loadConfig(mapEnv({{"FIX_STORE_DIR", dir.file(beginString)},
                                              {"ORLEQ_HOST", "127.0.0.1"},
                                              {"ORLEQ_PORT", std::to_string(peer.port())},
                                              {"ORLEQ_USE_PROXY", "false"}}));
    for (SessionConfig& s : config.sessions) {
      s.BeginString = beginString;
      s.DefaultApplVerID = applVerID;
      if (also) also(s);
    }
    gw = makeGateway(std::move(config), timings(), {}, std::move(handler));
  }
  // A message from the provider under `beginString`.
  std::string under(const std::string& beginString, std::string_view type,
                    std::string_view fields) {
    return buildMessage(beginString, soh(std::string("35=") + std::string(type) +
                                         "|49=ORLEQ|56=ORLEQ2|34=" + std::to_string(++peerSeq) +
                                         "|52=20260101-10:00:00.000|" + std::string(fields)));
  }
};

TEST_F(Versions, EachVersionLogsOnAndTrades) {
  struct Case {
    std::string beginString, applVerID, logonTail;
  };
  const std::vector<Case> cases = {
      {"FIX.4.2", "", "98=0|108=3600|553=ORLEQ2|"},
      {"FIXT.1.1", "9", "98=0|108=3600|553=ORLEQ2|1137=9|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.beginString);
    startAs(c.beginString, c.applVerID);
    const std::string logonSent = acceptLogon();
    EXPECT_EQ(bars(logonSent).rfind("8=" + c.beginString + "|", 0), 0u) << bars(logonSent);
    EXPECT_NE(bars(logonSent).find("|52=" + std::string(extractTag(logonSent, "52")) + "|" +
                                   c.logonTail + "10="),
              std::string::npos)
        << bars(logonSent);
    conn->send(
        under(c.beginString, "A", c.applVerID.empty() ? "98=0|108=30|" : "98=0|108=30|1137=9|"));
    ASSERT_TRUE(waitStatus("LOGGED_IN"));
    conn->send(
        under(c.beginString, "W", "262=R1|55=XAUUSD|268=2|269=0|270=10|271=1|269=1|270=11|271=1|"));
    std::optional<MarketData> quote = gw->GetMarketData().takeFor(5s);
    ASSERT_TRUE(quote);
    EXPECT_DOUBLE_EQ(quote->Bid, 10);
    NewOrder o;
    o.Symbol = "XAUUSD";
    o.OrderQty = 1;
    Result<std::string> id = gw->SendOrder("ORLEQ2", o);
    ASSERT_FALSE(id.err);
    std::optional<std::string> d = expectFromGateway("D");
    ASSERT_TRUE(d);
    EXPECT_EQ(bars(*d).rfind("8=" + c.beginString + "|", 0), 0u);
    EXPECT_EQ(validateMessage(*d).message(), "");
    conn->send(under(c.beginString, "8",
                     "37=P-1|11=" + *id.value +
                         "|17=E1|150=F|39=2|55=XAUUSD|54=1|38=1|32=1|31=10|14=1|"
                         "151=0|6=10|"));
    std::optional<ExecutionReport> fill = gw->GetExecutionReports().takeFor(5s);
    ASSERT_TRUE(fill);
    EXPECT_EQ(fill->ClOrdID, *id.value);
    EXPECT_EQ(fill->OrdStatus, "2");
    gw.reset();
    conn.reset();
    peerSeq = 0;
  }
}

TEST_F(Versions, ALogonAnsweredUnderAnotherBeginStringIsRefused) {
  for (const std::string& answer : {std::string("FIXT.1.1"), std::string("FIX.4.2")}) {
    SCOPED_TRACE(answer);
    startAs("FIX.4.4", "");
    acceptLogon();
    conn->send(under(answer, "A", "98=0|108=30|1137=9|"));
    std::optional<std::string> logout = expectFromGateway("5");
    ASSERT_TRUE(logout);
    EXPECT_EQ(extractTag(*logout, "58"),
              "Incorrect BeginString: expected FIX.4.4, received " + answer);
    // The line is written before the session is marked disconnected.
    EXPECT_TRUE(waitStatus("DISCONNECTED"));
    EXPECT_TRUE(
        log.contains("[FIX] Logon failed for ORLEQ Market Data Feed: logon answer with "
                     "BeginString " +
                     answer + " (expected FIX.4.4)"));
    EXPECT_FALSE(conn->readMessage(1s));  // and the connection closed
    gw.reset();
    conn.reset();
    peerSeq = 0;
  }
}

// Once logged on, a message under another BeginString is neither taken nor counted: the
// session ends, whichever version it speaks and whichever the message came under.
TEST_F(Versions, AMessageUnderAnotherBeginStringEndsTheSession) {
  struct Case {
    std::string session, applVerID, received;
  };
  const std::vector<Case> cases = {
      {"FIX.4.4", "", "FIXT.1.1"},
      {"FIX.4.4", "", "FIX.4.2"},
      {"FIXT.1.1", "9", "FIX.4.4"},
      {"FIX.4.2", "", "FIX.4.4"},
  };
  const std::string quote = "262=R1|55=XAUUSD|268=2|269=0|270=10|271=1|269=1|270=11|271=1|";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session + " receiving " + c.received);
    auto program = std::make_shared<SeenBeginStrings>();
    startAs(c.session, c.applVerID, program);
    acceptLogon();
    conn->send(under(c.session, "A", c.applVerID.empty() ? "98=0|108=30|" : "98=0|108=30|1137=9|"));
    ASSERT_TRUE(waitStatus("LOGGED_IN"));
    // Under the session's own BeginString a quote goes through, as always.
    conn->send(under(c.session, "W", quote));
    ASSERT_TRUE(gw->GetMarketData().takeFor(5s));

    conn->send(under(c.received, "W", quote));
    const std::string text =
        "Incorrect BeginString: expected " + c.session + ", received " + c.received;
    std::optional<std::string> logout = expectFromGateway("5");
    ASSERT_TRUE(logout);
    EXPECT_EQ(extractTag(*logout, "58"), text);
    EXPECT_EQ(bars(*logout).rfind("8=" + c.session + "|", 0), 0u) << bars(*logout);
    EXPECT_TRUE(waitStatus("DISCONNECTED"));
    EXPECT_TRUE(log.contains("[FIX] " + text + " from ORLEQ Market Data Feed; ending the session"))
        << log.dump();
    EXPECT_FALSE(conn->readMessage(1s));  // and the connection closed
    gw.reset();  // joins the reader: nothing is given to the program after this
    EXPECT_EQ(program->seen, std::vector<std::string>{c.session});
    conn.reset();
    peerSeq = 0;
  }
}

// The fields after SendingTime, '|' for SOH, without the trailer.
std::string afterSendingTime(const std::string& msg) {
  const std::string shown = bars(msg);
  const size_t at = shown.find('|', shown.find("|52=") + 1) + 1;
  return shown.substr(at, shown.rfind("10=") - at);
}

// On a FIXT.1.1 session a message of another application version than the session's default
// says so in its header; one of the default version says nothing, however the program named
// it; a session of another version carries no ApplVerID at all.
TEST_F(Versions, ApplVerIDOnlyWhereTheMessageIsNotOfTheDefaultVersion) {
  startAs("FIXT.1.1", "9");
  acceptLogon();
  conn->send(under("FIXT.1.1", "A", "98=0|108=30|1137=9|"));
  ASSERT_TRUE(waitStatus("LOGGED_IN"));
  struct Case {
    std::string given, header;  // the ApplVerID set, and what goes after SendingTime for it
  };
  const std::vector<Case> cases = {
      {"7", "1128=7|"}, {"FIX.5.0SP1", "1128=8|"}, {"FIX.4.4", "1128=6|"},
      {"9", ""},        {"FIX.5.0SP2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    // Set last, it still goes in the header, ahead of the body.
    Message m("U1");
    m.set(5000, "alpha").set(1128, c.given);
    Result<int64_t> seq = gw->Send("ORLEQ2", m);
    ASSERT_FALSE(seq.err) << seq.err.message();
    std::optional<std::string> sent = expectFromGateway("U1");
    ASSERT_TRUE(sent);
    EXPECT_EQ(validateMessage(*sent).message(), "");
    EXPECT_EQ(afterSendingTime(*sent), c.header + "5000=alpha|");

    NewOrder o;
    o.Symbol = "XAUUSD";
    o.OrderQty = 1;
    o.ExtraFields.set(6123, "strat-7").set(1128, c.given);
    Result<std::string> id = gw->SendOrder("ORLEQ2", o);
    ASSERT_FALSE(id.err) << id.err.message();
    std::optional<std::string> d = expectFromGateway("D");
    ASSERT_TRUE(d);
    EXPECT_EQ(afterSendingTime(*d).rfind(c.header + "11=" + *id.value + "|", 0), 0u) << bars(*d);
    EXPECT_NE(bars(*d).find("|6123=strat-7|10="), std::string::npos) << bars(*d);
  }
}

TEST_F(Versions, AnApplVerIDTheSessionCannotCarryIsRefusedBeforeANumberIsTaken) {
  struct Case {
    std::string session, applVerID, given, error;
  };
  const std::vector<Case> cases = {
      {"FIX.4.4", "", "9", "ApplVerID is for the messages of a FIXT.1.1 session"},
      {"FIX.4.2", "", "FIX.5.0SP2", "ApplVerID is for the messages of a FIXT.1.1 session"},
      {"FIXT.1.1", "9", "FIX.9", "expected an ApplVerID code (\"9\") or name"},
      {"FIXT.1.1", "9", "123", "expected an ApplVerID code (\"9\") or name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session + " with " + c.given);
    startAs(c.session, c.applVerID);
    acceptLogon();
    conn->send(under(c.session, "A", c.applVerID.empty() ? "98=0|108=30|" : "98=0|108=30|1137=9|"));
    ASSERT_TRUE(waitStatus("LOGGED_IN"));
    const int64_t before = info().OutSeqNum;
    Message m("U1");
    m.set(5000, "alpha").set(1128, c.given);
    Result<int64_t> seq = gw->Send("ORLEQ2", m);
    ASSERT_TRUE(seq.err);
    EXPECT_NE(seq.err.message().find("field 1128: " + c.error), std::string::npos)
        << seq.err.message();
    NewOrder o;
    o.Symbol = "XAUUSD";
    o.OrderQty = 1;
    o.ExtraFields.set(1128, c.given);
    Result<std::string> id = gw->SendOrder("ORLEQ2", o);
    ASSERT_TRUE(id.err);
    EXPECT_NE(id.err.message().find("invalid extra field: field 1128: " + c.error),
              std::string::npos)
        << id.err.message();
    // Neither took a number.
    Message plain("U1");
    plain.set(5000, "alpha");
    Result<int64_t> next = gw->Send("ORLEQ2", plain);
    ASSERT_FALSE(next.err) << next.err.message();
    EXPECT_EQ(*next.value, before + 1);
    ASSERT_TRUE(expectFromGateway("U1"));
    gw.reset();
    conn.reset();
    peerSeq = 0;
  }
}

// With a transport dictionary, a FIXT.1.1 session checks its session-level messages against
// it and its application messages against the application's dictionary, which has no
// session-level messages at all.
TEST_F(Versions, TheTransportDictionaryChecksTheSessionsOwnMessages) {
  const std::string application = dir.file("FIX50SP2.xml");
  writeFile(application, R"(<fix type="FIX" major="5" minor="0" servicepack="2">
 <header/><trailer/>
 <messages>
  <message name="News" msgtype="B" msgcat="app">
   <field name="Headline" required="Y"/>
   <group name="LinesOfText" required="Y"><field name="Text" required="Y"/></group>
  </message>
 </messages>
 <components/>
 <fields>
  <field number="33" name="LinesOfText" type="NUMINGROUP"/>
  <field number="58" name="Text" type="STRING"/>
  <field number="148" name="Headline" type="STRING"/>
 </fields>
</fix>
)");
  auto program = std::make_shared<SeenBeginStrings>();
  startAs("FIXT.1.1", "9", program, [&](SessionConfig& s) {
    s.Dictionary = application;
    s.TransportDictionary = testDataFile("FIX44.xml");
    s.Validate = true;
  });
  acceptLogon();
  conn->send(under("FIXT.1.1", "A", "98=0|108=30|1137=9|"));
  ASSERT_TRUE(waitStatus("LOGGED_IN"));
  conn->send(under("FIXT.1.1", "1", "112=check|"));
  std::optional<std::string> heartbeat = expectFromGateway("0");
  ASSERT_TRUE(heartbeat);  // answered, not rejected
  EXPECT_EQ(extractTag(*heartbeat, "112"), "check");

  const std::string invalid = under("FIXT.1.1", "B", "33=1|58=one|");
  conn->send(invalid);
  std::optional<std::string> reject = expectFromGateway("3");
  ASSERT_TRUE(reject);
  EXPECT_EQ(extractTag(*reject, "45"), extractTag(invalid, "34"));
  EXPECT_EQ(extractTag(*reject, "371"), "148");
  EXPECT_EQ(extractTag(*reject, "373"), "1");
  conn->send(under("FIXT.1.1", "B", "148=Gold|33=1|58=one|"));
  conn->send(under("FIXT.1.1", "1", "112=sync|"));
  ASSERT_TRUE(expectFromGateway("0"));  // nothing else was sent before it
  gw.reset();
  EXPECT_EQ(program->seen, std::vector<std::string>{"FIXT.1.1"});  // the valid News only
}

}  // namespace
}  // namespace fix::test
