// A venue's own fields on the gateway's requests and on the Logon, against a scripted
// provider: where they go on the wire, and what is refused before a number is taken.
#include <gtest/gtest.h>

#include <functional>

#include "session_fixture.hpp"

namespace fix::test {
namespace {

using namespace std::chrono_literals;

// Drives a gateway against a scripted peer to pin where caller-supplied tags land on the wire and
// which of them are rejected. A test first calls startWith, which builds the configuration,
// applies its change to ORLEQ2 and creates the gateway, and then logon; requests sent after that
// are read back from the peer and compared as text. The helpers supply one set of extra tags, one
// market order with a fixed time, and a view of a message that leaves out the parts that vary
// between runs.
class ExtraFields : public ScriptedSession {
 protected:
  // ORLEQ2 as the environment makes it, then changed by `change`.
  void startWith(const std::function<void(SessionConfig&)>& change) {
    // The trading account set here is what later shows up as 1=ACC-1 in the expected order.
    GatewayConfig config = loadConfig(mapEnv({{"FIX_STORE_DIR", dir.path()},
                                              {"ORLEQ_HOST", "127.0.0.1"},
                                              {"ORLEQ_PORT", std::to_string(peer.port())},
                                              {"ORLEQ_USE_PROXY", "false"},
                                              {"ORLEQ_TRADING_ACCOUNT", "ACC-1"}}));
    for (SessionConfig& s : config.sessions)
      if (s.ID == "ORLEQ2") change(s);
    // The configuration is moved into the gateway, so changes to the sessions have to be made
    // before this point.
    gw = makeGateway(std::move(config), timings(), {});
  }
  // The message after its standard header, '|' for SOH, without the trailer.
  static std::string afterHeader(const std::string& msg) {
    std::string shown = bars(msg);
    size_t at = shown.find("|52=");
    // The standard header is taken to end with field 52, so the text kept starts just past that
    // field's closing bar. A header tag written after 52, such as 115, therefore stays visible.
    at = shown.find('|', at + 1) + 1;
    // Searching from the end finds the checksum field even when a tag or value earlier in the
    // message contains "10=".
    return shown.substr(at, shown.rfind("10=") - at);
  }
  static FieldMap venueTags() {
    FieldMap extra;
    // 115 sits between two body tags to show that it is moved to the header, while 6123 stays
    // ahead of 5000: the order of setting is kept, not sorted by tag.
    extra.set(6123, "strat-7").set(115, "CLIENT-9").set(5000, 3);
    return extra;
  }
};

NewOrder marketBuy() {
  NewOrder o;
  o.Symbol = "XAUUSD";
  o.OrderQty = 1;
  // In UTC this is 2026-12-17 09:33:20.125, the 60= value expected on the wire.
  o.TransactTime = WallTime(std::chrono::milliseconds(1797500000125));
  return o;
}

TEST_F(ExtraFields, EveryRequestCarriesThemAfterItsOwn) {
  startWith([](SessionConfig&) {});
  logon();
  NewOrder order = marketBuy();
  order.ExtraFields = venueTags();
  Result<std::string> id = gw->SendOrder("ORLEQ2", order);
  ASSERT_FALSE(id.err) << id.err.message();
  std::optional<std::string> d = expectFromGateway("D");
  ASSERT_TRUE(d);
  EXPECT_EQ(validateMessage(*d).message(), "");
  // OnBehalfOfCompID is a header field: it goes ahead of the body.
  EXPECT_EQ(afterHeader(*d), "115=CLIENT-9|11=" + *id.value +
                                 "|1=ACC-1|55=XAUUSD|54=1|60=20261217-09:33:20.125|38=1|40=1|59=0|"
                                 "6123=strat-7|5000=3|");

  struct Case {
    std::string type;
    std::function<Error()> request;
  };
  // The lambdas refer to the order sent above through its ClOrdID, so that order must have been
  // accepted before they run.
  const std::vector<Case> cases = {
      {"F",
       [&] {
         OrderCancel c{.OrigClOrdID = *id.value};
         c.ExtraFields = venueTags();
         return gw->CancelOrder("ORLEQ2", c).err;
       }},
      {"G",
       [&] {
         OrderReplace r{.OrigClOrdID = *id.value, .OrderQty = 2};
         r.ExtraFields = venueTags();
         return gw->ReplaceOrder("ORLEQ2", r).err;
       }},
      {"H",
       [&] {
         OrderStatusQuery q{.ClOrdID = *id.value};
         q.ExtraFields = venueTags();
         return gw->RequestOrderStatus("ORLEQ2", q).err;
       }},
      {"AN",
       [&] {
         PositionQuery q;
         q.ExtraFields = venueTags();
         return gw->RequestPositions("ORLEQ2", q).err;
       }},
      {"AD",
       [&] {
         TradeQuery q;
         q.ExtraFields = venueTags();
         return gw->RequestTradeCaptureReports("ORLEQ2", q).err;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    ASSERT_FALSE(c.request());
    std::optional<std::string> sent = expectFromGateway(c.type);
    ASSERT_TRUE(sent);
    const std::string fields = afterHeader(*sent);
    // The prefix is 13 characters long and the suffix below 21, bars included; the bodies between
    // them differ by request type and are not compared.
    EXPECT_EQ(fields.substr(0, 13), "115=CLIENT-9|");
    EXPECT_EQ(fields.substr(fields.size() - 21), "|6123=strat-7|5000=3|");
    // Starting at 1 skips the leading 115, so a second copy left in the body would be found.
    EXPECT_EQ(fields.find("115=", 1), std::string::npos);
  }
}

TEST_F(ExtraFields, RefusedOnesUseNoNumberAndSendNothing) {
  startWith([](SessionConfig&) {});
  logon();
  struct Case {
    std::string what;
    std::function<void(FieldMap&)> set;
  };
  const std::vector<Case> cases = {
      {"a field the order writes itself", [](FieldMap& f) { f.set(55, "XAGUSD"); }},
      {"the ClOrdID", [](FieldMap& f) { f.set(11, "X"); }},
      {"a price the order type does not take", [](FieldMap& f) { f.set(44, 2600.5); }},
      {"a header field of the session", [](FieldMap& f) { f.set(49, "EVIL"); }},
      {"a resent copy's mark", [](FieldMap& f) { f.set(43, true); }},
      {"an SOH in a value",
       [](FieldMap& f) {
         // The literal is split because a hex escape takes in all hex digits that follow: joined,
         // the 55 would become part of the escape instead of text after the SOH.
         f.set(6123,
               "a\x01"
               "55=X");
       }},
      {"a bad tag", [](FieldMap& f) { f.set(0, "x"); }},
  };
  const SessionInfo before = info();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NewOrder o = marketBuy();
    c.set(o.ExtraFields);
    EXPECT_EQ(gw->SendOrder("ORLEQ2", o).err.code(), ErrorCode::kConfiguration);
  }
  OrderCancel cancel{.OrigClOrdID = "OLD-1", .Symbol = "XAUUSD", .side = Side::Buy};
  // 41 is the field the cancel fills from OrigClOrdID, so the extra one collides with it.
  cancel.ExtraFields.set(41, "OTHER");
  EXPECT_EQ(gw->CancelOrder("ORLEQ2", cancel).err.code(), ErrorCode::kConfiguration);
  EXPECT_EQ(info().OutSeqNum, before.OutSeqNum);
  ASSERT_FALSE(gw->SendOrder("ORLEQ2", marketBuy()).err);
  std::optional<std::string> next = expectFromGateway("D");
  ASSERT_TRUE(next);
  // A valid order takes the very next number: if the last one used was 1, it goes out as 34=2, so
  // the refusals left no gap for the peer to notice.
  EXPECT_EQ(extractTag(*next, "34"), std::to_string(before.OutSeqNum + 1));
}

TEST_F(ExtraFields, TheLogonCarriesTheSessionsLogonFields) {
  startWith([](SessionConfig& s) {
    s.Username = "user";
    s.Password = "secret";
    // These follow the credentials in the order listed here.
    s.LogonFields = {{1137, "9"}, {6001, "venue"}};
  });
  const std::string sent = logon();
  EXPECT_EQ(afterHeader(sent), "98=0|108=3600|553=user|554=secret|1137=9|6001=venue|");
  EXPECT_EQ(validateMessage(sent).message(), "");
}

}  // namespace
}  // namespace fix::test
