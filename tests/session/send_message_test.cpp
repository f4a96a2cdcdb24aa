// A program's own message through the send path, against a scripted provider: exactly what
// goes on the wire, what is refused before a number is taken, and its resent copy.
#include <gtest/gtest.h>

#include "session_fixture.hpp"

namespace fix::test {
namespace {

using namespace std::chrono_literals;

// Logs a session on to the scripted provider, then checks Send from both sides: the Result it
// returns and the bytes the peer reads. The gateway has to be built before the logon, which dials
// through it. One test follows a message onto the wire, into the journal and back out as a resend.
// The other compares the outbound number and the journal size before and after a run of refused
// calls, then shows the next accepted message taking the number that follows.
class SendMessage : public ScriptedSession {
 protected:
  void SetUp() override {
    start();
    logon();
  }
  // The message after its standard header, '|' for SOH, without the trailer.
  static std::string afterHeader(const std::string& msg) {
    std::string shown = bars(msg);
    // `at` is first the bar before 52=, so the search restarts one past it to reach the bar ending
    // that field: |52=T|5000=x|10=123| gives 5000=x|.
    size_t at = shown.find("|52=");
    at = shown.find('|', at + 1) + 1;
    return shown.substr(at, shown.rfind("10=") - at);
  }

  static Message custom() {
    Message m("U1");
    m.set(5000, "alpha").set(5001, 42).set(5002, Decimal{12550, 3}).set(5003, true);
    Group& legs = m.group(555);
    legs.addEntry().set(600, "XAUUSD").set(624, '1');
    legs.addEntry().set(600, "XAGUSD").set(624, '2');
    return m;
  }
};

TEST_F(SendMessage, GoesOutExactlyUnderTheNextNumberAndIsResentAsACopy) {
  const int64_t before = info().OutSeqNum;
  Result<int64_t> seq = gw->Send("ORLEQ2", custom());
  ASSERT_FALSE(seq.err) << seq.err.message();
  EXPECT_EQ(*seq.value, before + 1);
  std::optional<std::string> sent = expectFromGateway("U1");
  ASSERT_TRUE(sent);
  EXPECT_EQ(validateMessage(*sent).message(), "");
  EXPECT_EQ(extractTag(*sent, "34"), std::to_string(*seq.value));
  EXPECT_EQ(afterHeader(*sent),
            "5000=alpha|5001=42|5002=12.550|5003=Y|555=2|600=XAUUSD|624=1|600=XAGUSD|624=2|");
  EXPECT_EQ(journal().at(*seq.value), *sent);
  EXPECT_TRUE(log.contains(
      fmt::format("[FIX] Sent message type U1 to ORLEQ Market Data Feed: SeqNum={}", *seq.value)));

  // Begin and end are equal, so the request covers the one number just sent.
  conn->send(fromPeer("2", fmt::format("7={}|16={}|", *seq.value, *seq.value)));
  std::optional<std::string> copy = expectFromGateway("U1");
  ASSERT_TRUE(copy);
  EXPECT_EQ(extractTag(*copy, "34"), std::to_string(*seq.value));
  EXPECT_EQ(extractTag(*copy, "43"), "Y");
  EXPECT_EQ(extractTag(*copy, "122"), extractTag(*sent, "52"));
  // The copy's header carries extra fields, so the body is looked for anywhere in it.
  EXPECT_NE(bars(*copy).find(afterHeader(*sent)), std::string::npos);
  EXPECT_EQ(info().OutSeqNum, *seq.value);
}

TEST_F(SendMessage, RefusedMessagesUseNoNumberAndSendNothing) {
  struct Case {
    std::string what;
    Message message;
  };
  std::vector<Case> cases;
  for (int tag : {8, 9, 35, 49, 56, 34, 52, 10, 43, 122}) {
    Message m("U1");
    // Field 5000 keeps the message from being refused for having no fields.
    m.set(5000, "x").set(tag, "Y");
    cases.push_back({fmt::format("the session's own field {}", tag), m});
  }
  for (const char* type : {"0", "1", "2", "4", "5", "A"}) {
    Message m(type);
    m.set(112, "x");
    cases.push_back({fmt::format("session-level type {}", type), m});
  }
  cases.push_back({"no fields", Message("U1")});
  Message smuggling("U1");
  // The literal is split because a hex escape takes in the hex digits that follow it: joined, \x01
  // would swallow the 4 and the 9.
  smuggling.set(58,
                "a\x01"
                "49=EVIL");
  cases.push_back({"an SOH in a value", smuggling});
  Message badType("U|1");
  badType.set(58, "x");
  cases.push_back({"an invalid MsgType", badType});

  const SessionInfo before = info();
  const size_t journaled = journal().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(gw->Send("ORLEQ2", c.message).err.code(), ErrorCode::kConfiguration);
  }
  EXPECT_EQ(gw->Send("NOPE", custom()).err.code(), ErrorCode::kConfiguration);
  EXPECT_EQ(info().OutSeqNum, before.OutSeqNum);
  EXPECT_EQ(journal().size(), journaled);
  // The next message the provider sees carries the very next number: nothing went between.
  ASSERT_FALSE(gw->Send("ORLEQ2", custom()).err);
  std::optional<std::string> next = expectFromGateway("U1");
  ASSERT_TRUE(next);
  EXPECT_EQ(extractTag(*next, "34"), std::to_string(before.OutSeqNum + 1));

  ASSERT_FALSE(gw->Disconnect("ORLEQ2"));
  ASSERT_TRUE(waitStatus("DISCONNECTED"));
  // The same message was accepted above, so this error comes from the session's state.
  EXPECT_EQ(gw->Send("ORLEQ2", custom()).err.code(), ErrorCode::kState);
}

}  // namespace
}  // namespace fix::test
