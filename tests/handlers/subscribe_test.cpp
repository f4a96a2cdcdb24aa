// Subscribing (35=V) through the gateway, on a session logged in over an in-memory stream: what
// goes on the wire, what is refused and in which order, and what a failed write leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "fake_session.hpp"
#include "handler_fixture.hpp"
#include "wire/framing.hpp"

namespace fix {
namespace {

using ::testing::IsEmpty;

constexpr std::string_view kFeed = "ORLEQ Market Data Feed";

// A wall clock that stands still, so that the MDReqID and the SendingTime are known.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(WallTime t) : t_(t) {}
  WallTime now() override { return t_; }

 private:
  WallTime t_;
};

// Heartbeats only where a test wants them, so that every outbound number is the test's.
Timings quietTimings() {
  Timings t = test::fastTimings();
  // An hour is far longer than a test runs, so no Heartbeat can take a number between the Logon
  // and the request.
  t.heartbeatInterval = std::chrono::hours(1);
  return t;
}

// The lines of the session's log after the logon, without their date prefix.
std::vector<std::string> subscribeLines(const test::LogCapture& log) {
  // Lines are picked by their text, not by when they came. Both spellings are searched, so the
  // line for a sent request and a message such as "failed to send market data request" would be
  // found. The search minds case, so the feed's name, with its capital letters, does not match by
  // itself.
  std::vector<std::string> out;
  for (const auto& m : log.messages())
    if (m.find("MarketDataRequest") != std::string::npos ||
        m.find("market data") != std::string::npos)
      out.push_back(m);
  return out;
}

TEST(Subscribe, RefusesInTheOrderOfItsChecks) {
  // How far the session gets before the call. Each state needs its own preparation in the loop
  // below.
  enum class State { kDisconnected, kAwaitingLogonAnswer, kLoggedIn };
  struct Case {
    const char* name;
    std::string session;
    State state;
    std::string symbol;
    ErrorCode code;
    std::string error;
  };
  // The literal is split because a hex escape takes every hex digit that follows: in one piece,
  // the 5 and 8 would become part of the escape. Put on the wire unchecked, this symbol would end
  // its own field and add a field 58.
  const std::string smuggled =
      "XAU\x01"
      "58=x";
  // Cases with two faults fix the order of the checks: session name first, then login status, then
  // symbol. The bad symbol on an unknown session must report the session, and on a disconnected
  // one the status. The overlong symbol has 65 characters, one past the limit.
  const std::vector<Case> cases = {
      {"unknown session", "NOPE", State::kLoggedIn, "XAUUSD", ErrorCode::kConfiguration,
       "session not found: NOPE"},
      {"unknown session before the symbol", "NOPE", State::kLoggedIn, smuggled,
       ErrorCode::kConfiguration, "session not found: NOPE"},
      {"not connected", "ORLEQ2", State::kDisconnected, "XAUUSD", ErrorCode::kState,
       "session not logged in: DISCONNECTED"},
      {"logon not answered yet", "ORLEQ2", State::kAwaitingLogonAnswer, "XAUUSD", ErrorCode::kState,
       "session not logged in: CONNECTED"},
      {"status before the symbol", "ORLEQ2", State::kDisconnected, smuggled, ErrorCode::kState,
       "session not logged in: DISCONNECTED"},
      {"separator in symbol", "ORLEQ2", State::kLoggedIn, smuggled, ErrorCode::kConfiguration,
       "invalid symbol: contains the SOH field separator"},
      // The order calls' checks: a line feed would split the request's line in the journal.
      {"line feed in symbol", "ORLEQ2", State::kLoggedIn, "XAU\nUSD", ErrorCode::kConfiguration,
       "invalid symbol: contains a control character"},
      {"escape in symbol", "ORLEQ2", State::kLoggedIn, "XAU\x1B[2J", ErrorCode::kConfiguration,
       "invalid symbol: contains a control character"},
      {"overlong symbol", "ORLEQ2", State::kLoggedIn, std::string(65, 'X'),
       ErrorCode::kConfiguration, "symbol is longer than 64 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Timings t = quietTimings();
    t.logonAnswer = std::chrono::hours(1);  // a logon left unanswered stays so
    test::FakeSessionGateway fake(t);
    size_t writesBefore = 0;
    if (c.state == State::kLoggedIn) {
      fake.logOn();
      writesBefore = 1;
    } else if (c.state == State::kAwaitingLogonAnswer) {
      // Done by hand because logOn() would also answer the Logon. The stream has to be given to
      // the dialer before Connect asks for a connection.
      fake.stream = std::make_shared<test::FakeStream>();
      fake.dialer->willConnect(fake.stream);
      ASSERT_FALSE(fake.gateway().Connect("ORLEQ2"));
      ASSERT_TRUE(fake.stream->waitWrites(1));  // the Logon
      // Seeing the Logon written does not prove that the status has changed yet, so the status is
      // polled before the call is tried.
      ASSERT_TRUE(test::eventually([&] { return fake.info().Status == kConnected; }));
      writesBefore = 1;
    }
    // Taken once the wanted state is reached, because the Logon uses a number of its own and only
    // the refused call is to be measured.
    const SessionInfo before = fake.info();
    // Starts after the logon, so the check for an empty log covers the refused call alone.
    test::LogCapture log;

    Result<std::string> r = fake.gateway().SubscribeMarketData(c.session, c.symbol);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.code(), c.code);
    EXPECT_EQ(r.err.message(), c.error);
    EXPECT_FALSE(r.value.has_value());

    // Nothing sent, numbered, stored or said.
    if (fake.stream) {
      // The guard is for the disconnected cases, for which no stream was set up above.
      EXPECT_EQ(fake.stream->writes().size(), writesBefore);
    }
    EXPECT_EQ(fake.info().OutSeqNum, before.OutSeqNum);
    EXPECT_EQ(test::readFile(fake.dir.file("ORLEQ2.msgs")).find("35=V"), std::string::npos);
    EXPECT_THAT(log.messages(), IsEmpty());
  }
}

TEST(Subscribe, SendsTheRequestNumberedStoredAndJournaled) {
  using namespace std::chrono;
  // The part below a millisecond is there on purpose: tag 52 has to cut it off and show 05.123,
  // while the MDReqID keeps the clock's full count.
  const WallTime at = time_point_cast<WallClock::duration>(sys_days{2024y / 3 / 15} + 14h + 30min +
                                                           5s + 123ms + 456789ns);
  // Counted from the already converted time point, so the expected ID has the same precision as
  // the clock's own type.
  const auto nanos = duration_cast<nanoseconds>(at.time_since_epoch()).count();
  // Declared before the gateway, so the directory is removed only after the gateway is gone.
  test::TempDir store;
  // Has to be written before the gateway is built on this directory. The stored 41 makes the Logon
  // 42 and the request 43.
  test::writeFile(store.file("ORLEQ2.seqnums"), "41:7");
  test::FakeSessionGateway fake(quietTimings(), {{"FIX_STORE_DIR", store.path()}},
                                SessionEnvironment{.clock = std::make_shared<FixedClock>(at)});
  // Lets the peer's numbers continue from the stored 7, so that its Logon fits the saved state.
  fake.peerSeq = 7;
  fake.logOn();  // the Logon is 42
  test::LogCapture log;

  Result<std::string> r = fake.gateway().SubscribeMarketData("ORLEQ2", "XAUUSD");
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(*r.value, "MD_XAUUSD_" + std::to_string(nanos));

  const auto writes = fake.stream->writes();
  ASSERT_EQ(writes.size(), 2u);
  const std::string sent = writes[1];
  EXPECT_FALSE(validateMessage(sent)) << validateMessage(sent).message();
  std::smatch parts;
  const std::string wire = test::bars(sent);
  // Any digits will do for length and checksum here. The captured group is everything between
  // them, so the comparison below fixes both the order of the fields and that there are no others.
  ASSERT_TRUE(
      std::regex_match(wire, parts, std::regex("8=FIX\\.4\\.4\\|9=[0-9]+\\|(.*)10=[0-9]{3}\\|")))
      << wire;
  EXPECT_EQ(parts[1].str(), "35=V|49=ORLEQ2|56=ORLEQ|34=43|52=20240315-14:30:05.123|262=" +
                                *r.value + "|263=1|264=0|265=0|267=2|269=0|269=1|146=1|55=XAUUSD|");

  EXPECT_EQ(fake.info().OutSeqNum, 43);
  // The first number went from 41 through the Logon to 43. The second moved from 7 to 8 with the
  // peer's Logon, and sending the request left it alone.
  EXPECT_EQ(test::readFile(store.file("ORLEQ2.seqnums")), "43:8");
  const std::string journal = test::readFile(store.file("ORLEQ2.msgs"));
  // The line break before 43 ties the match to the start of a journal line, so a number that
  // merely ends in 43 would not pass.
  EXPECT_TRUE(journal.ends_with("\n43|" + test::caretForm(sent) + "\n")) << journal;
  EXPECT_EQ(subscribeLines(log),
            std::vector<std::string>{fmt::format(
                "[FIX] Sent MarketDataRequest to {}: MDReqID={}, Symbol=XAUUSD, SeqNum=43", kFeed,
                *r.value)});

  // The stored copy answers a ResendRequest for it.
  fake.stream->feed(fake.fromPeer("2", "7=43|16=43|"));
  // The count covers all writes on the stream: Logon, request, and now the resent copy.
  ASSERT_TRUE(fake.stream->waitWrites(3));
  const std::string copy = fake.stream->writes()[2];
  EXPECT_EQ(extractTag(copy, "34"), "43");
  // The copy keeps number 43 and its MDReqID and is marked as a possible duplicate by tag 43,
  // which only happens to equal the sequence number.
  EXPECT_EQ(extractTag(copy, "43"), "Y");
  EXPECT_EQ(extractTag(copy, "262"), *r.value);
}

TEST(Subscribe, TwoSubscriptionsToOneSymbolAreTwoRequests) {
  test::FakeSessionGateway fake(quietTimings());
  fake.logOn();
  Result<std::string> first = fake.gateway().SubscribeMarketData("ORLEQ2", "XAUUSD");
  Result<std::string> second = fake.gateway().SubscribeMarketData("ORLEQ2", "XAUUSD");
  ASSERT_FALSE(first.err);
  ASSERT_FALSE(second.err);
  // The ID is built from symbol and time, so for one symbol only the time part can tell the two
  // requests apart.
  EXPECT_NE(*first.value, *second.value);
  auto writes = fake.stream->writes();
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(extractTag(writes[1], "34"), "2");
  EXPECT_EQ(extractTag(writes[1], "262"), *first.value);
  EXPECT_EQ(extractTag(writes[2], "34"), "3");
  EXPECT_EQ(extractTag(writes[2], "262"), *second.value);
}

TEST(Subscribe, EmptySymbolIsSentAsAnEmptyField) {
  test::FakeSessionGateway fake(quietTimings());
  fake.logOn();
  Result<std::string> r = fake.gateway().SubscribeMarketData("ORLEQ2", "");
  ASSERT_FALSE(r.err);
  // The two underscores enclose the empty symbol.
  EXPECT_TRUE(std::regex_match(*r.value, std::regex("MD__[0-9]+"))) << *r.value;
  const auto sent = fake.sentAfterLogon();
  ASSERT_EQ(sent.size(), 1u);
  // Finding the checksum right after 55= shows that the empty field is kept and is the last of the
  // body.
  EXPECT_NE(sent[0].find("|146=1|55=|10="), std::string::npos) << sent[0];
}

TEST(Subscribe, FailedWriteKeepsTheNumberAndTheStoredCopy) {
  test::FakeSessionGateway fake(quietTimings());
  fake.logOn();
  // Only after the logon, whose own write has to succeed.
  fake.stream->failWrites();
  test::LogCapture log;
  Result<std::string> r = fake.gateway().SubscribeMarketData("ORLEQ2", "XAUUSD");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.code(), ErrorCode::kIO);
  EXPECT_EQ(r.err.message(), "failed to send market data request: write tcp: broken pipe");
  EXPECT_FALSE(r.value.has_value());

  // The number was taken and saved, and the message kept for a resend: the peer will see the
  // number missing and ask for it.
  EXPECT_EQ(fake.info().OutSeqNum, 2);
  // The Logon took 1 and the failed request 2, and the new number is on disk although the peer got
  // nothing.
  EXPECT_EQ(test::readFile(fake.dir.file("ORLEQ2.seqnums")), "2:1");
  const std::string journal = test::readFile(fake.dir.file("ORLEQ2.msgs"));
  const size_t line = journal.find("\n2|");
  ASSERT_NE(line, std::string::npos) << journal;
  EXPECT_NE(journal.find("^A35=V^A", line), std::string::npos) << journal;
  EXPECT_NE(journal.find("^A55=XAUUSD^A", line), std::string::npos) << journal;
  // The line about a sent request may appear only after a successful write.
  EXPECT_THAT(subscribeLines(log), IsEmpty());

  // Writing must work again before the peer asks, because the copy goes out over this same stream.
  fake.stream->failWrites(false);
  fake.stream->feed(fake.fromPeer("2", "7=2|16=2|"));
  // The failed write is not counted, so the copy is the second write, at index 1.
  ASSERT_TRUE(fake.stream->waitWrites(2));
  const std::string copy = fake.stream->writes()[1];
  EXPECT_EQ(extractTag(copy, "35"), "V");
  EXPECT_EQ(extractTag(copy, "34"), "2");
  EXPECT_EQ(extractTag(copy, "43"), "Y");
  EXPECT_EQ(extractTag(copy, "55"), "XAUUSD");
}

// A MarketDataReject for a subscription reaches the consumers with the subscription's MDReqID.
TEST(Subscribe, ARejectOfTheRequestIsHandedOn) {
  test::FakeSessionGateway fake(quietTimings());
  fake.logOn();
  Result<std::string> r = fake.gateway().SubscribeMarketData("ORLEQ2", "XAUUSD");
  ASSERT_FALSE(r.err);
  fake.stream->feed(fake.fromPeer("Y", "262=" + *r.value + "|281=0|58=Unknown symbol|"));
  // The reject is fed into the stream and comes out of a queue, so the test waits for it, at most
  // five seconds. The check for a value must come before the fields are read.
  std::optional<MarketDataReject> reject = fake.gateway().GetMarketDataRejects().takeFor(5s);
  ASSERT_TRUE(reject);
  EXPECT_EQ(reject->MDReqID, *r.value);
  EXPECT_EQ(reject->Reason, "0");
  EXPECT_EQ(reject->Text, "Unknown symbol");
  EXPECT_EQ(reject->SessionID, "ORLEQ2");
}

}  // namespace
}  // namespace fix
