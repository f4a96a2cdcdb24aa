// A program's own message: every value's FIX text, groups and their counts, where header
// fields go, and every value or tag that must not get in.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "fixgw/message.hpp"
#include "test_support.hpp"

namespace fix {
namespace {

using test::bars;

// Fills messages through the setters and compares the text they write, with `bars` making the
// separators readable. A setter gives no verdict on the spot: a refused value or tag leaves its
// error in the message, so the tests fill first and ask `error()` afterwards. The tables pair a
// label with a lambda that does the filling, and the trace names the row that failed. The last
// test runs from text to Decimal and back.
std::string shown(const Message& m) {
  return bars(m.wireFields());
}

TEST(ProgramMessage, EachKindOfValueIsWrittenAsFixCarriesIt) {
  // The last three digits, 125, must come back as the fraction in 60=20261217-09:33:20.125, so a
  // timestamp cut to whole seconds would fail.
  const WallTime t = WallTime(std::chrono::milliseconds(1797500000125));
  struct Case {
    std::string what;
    std::function<void(Message&)> set;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"text", [](Message& m) { m.set(58, "hello world"); }, "58=hello world|"},
      {"std::string", [](Message& m) { m.set(58, std::string("x")); }, "58=x|"},
      {"code", [](Message& m) { m.set(54, '2'); }, "54=2|"},
      {"flag", [](Message& m) { m.set(1043, true).set(2000, false); }, "1043=Y|2000=N|"},
      {"int", [](Message& m) { m.set(38, 5); }, "38=5|"},
      {"negative int64", [](Message& m) { m.set(5000, std::numeric_limits<int64_t>::min()); },
       "5000=-9223372036854775808|"},
      {"unsigned beyond int64",
       [](Message& m) { m.set(5000, std::numeric_limits<uint64_t>::max()); },
       "5000=18446744073709551615|"},
      {"decimal keeps its trailing zero",
       [](Message& m) {
         // Units and scale: 260050 with two decimals is 2600.50. The scale keeps the last zero,
         // which the double 2600.5 further down cannot.
         m.set(44, Decimal{260050, 2});
       },
       "44=2600.50|"},
      {"small negative decimal",
       [](Message& m) {
         // Fewer digits than decimals: the zeros must be filled in, with the sign ahead of them.
         m.set(44, Decimal{-5, 3});
       },
       "44=-0.005|"},
      {"decimal of the lowest units",
       [](Message& m) {
         // The lowest int64 has no positive counterpart, so its digits cannot be had by plain
         // negation. Scale 18 puts the point behind the first of its 19 digits.
         m.set(44, Decimal{std::numeric_limits<int64_t>::min(), 18});
       },
       "44=-9.223372036854775808|"},
      {"double, shortest form", [](Message& m) { m.set(44, 2600.5).set(45, 0.1); },
       "44=2600.5|45=0.1|"},
      {"double without exponent", [](Message& m) { m.set(44, 1e-7); }, "44=0.0000001|"},
      {"negative zero", [](Message& m) { m.set(44, -0.0); }, "44=0|"},
      {"UTC timestamp", [&](Message& m) { m.set(60, t); }, "60=20261217-09:33:20.125|"},
      {"a tag set again keeps its place",
       [](Message& m) { m.set(55, "A").set(38, 1).set(55, "B"); }, "55=B|38=1|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Message m("U1");
    c.set(m);
    EXPECT_FALSE(m.error()) << m.error().message();
    EXPECT_EQ(shown(m), c.want);
  }
}

TEST(ProgramMessage, GroupsCarryTheirCountAndNest) {
  Message m("U1");
  m.set(5000, "first");
  // Gives the group its place in the body, between 5000 and 5001, though its entries are filled
  // later.
  Group& parties = m.group(453);
  FieldMap& a = parties.addEntry();
  a.set(448, "P1").set(447, 'D');
  FieldMap& b = parties.addEntry();  // `a` stays valid
  b.set(448, "P2").set(447, 'D');
  b.group(802).addEntry().set(523, "sub").set(803, 4);
  // Written after the second entry and its nested group exist: 452 must still land in the first
  // entry, behind 447.
  a.set(452, 3);
  m.group(555);  // no entries: left out
  m.set(5001, 7);
  EXPECT_FALSE(m.error()) << m.error().message();
  EXPECT_EQ(shown(m),
            "5000=first|453=2|448=P1|447=D|452=3|448=P2|447=D|802=1|523=sub|803=4|5001=7|");
  // Asking again yields the same group, entries and all, not a fresh one.
  EXPECT_EQ(&m.group(453), &parties);
  ASSERT_NE(m.findGroup(453), nullptr);
  EXPECT_EQ(m.findGroup(453)->entry(1).get(448), "P2");

  // A copy is a message of its own.
  Message copy = m;
  // Both messages are read after the change, since entries shared between them would show CHANGED
  // in both.
  copy.group(453).entry(0).set(448, "CHANGED");
  EXPECT_EQ(m.findGroup(453)->entry(0).get(448), "P1");
  EXPECT_EQ(copy.findGroup(453)->entry(0).get(448), "CHANGED");
}

TEST(ProgramMessage, HeaderFieldsGoAheadOfTheBody) {
  Message m("D");
  // 115 and 50 are set second and fourth but written first, in the order they were set; 11 and 55
  // follow in theirs.
  m.set(11, "C1").set(115, "CLIENT").set(55, "XAUUSD").set(50, "DESK");
  EXPECT_EQ(shown(m), "115=CLIENT|50=DESK|11=C1|55=XAUUSD|");
}

TEST(ProgramMessage, WhatFixCannotCarryNeverGetsIn) {
  struct Case {
    std::string what;
    std::string msgType;
    std::function<void(Message&)> set;
  };
  const std::vector<Case> cases = {
      {"an SOH in a text", "U1",
       [](Message& m) {
         // Let in, this would end field 58 early and add a field 55. The literal is split because
         // \x would take the digits 55 into its escape.
         m.set(58,
               "a\x01"
               "55=X");
       }},
      {"an empty text", "U1", [](Message& m) { m.set(58, ""); }},
      {"tag 0", "U1", [](Message& m) { m.set(0, "x"); }},
      {"a negative tag", "U1", [](Message& m) { m.set(-3, 1); }},
      {"a control character as code", "U1", [](Message& m) { m.set(54, '\x01'); }},
      {"not a number", "U1", [](Message& m) { m.set(44, std::nan("")); }},
      {"infinity", "U1", [](Message& m) { m.set(44, HUGE_VAL); }},
      {"a double too large for a plain decimal", "U1", [](Message& m) { m.set(44, 1e15); }},
      {"a decimal scale out of range", "U1",
       [](Message& m) {
         // Scale 18 is accepted in the first test, so 19 is the first one refused.
         m.set(44, Decimal{1, 19});
       }},
      {"a field turned into a group", "U1",
       [](Message& m) {
         m.set(453, 1);
         m.group(453).addEntry().set(448, "P");
       }},
      {"a group's count set as a field", "U1",
       [](Message& m) {
         // The count is written from the entries; a 2 set by hand would contradict the single
         // entry here.
         m.group(453).addEntry().set(448, "P");
         m.set(453, 2);
       }},
      {"an empty group entry", "U1", [](Message& m) { m.group(453).addEntry(); }},
      {"entries that begin differently", "U1",
       [](Message& m) {
         // A reader tells where an entry starts by its first tag, so 448 in one and 447 in the
         // next could not be told apart.
         Group& g = m.group(453);
         g.addEntry().set(448, "P");
         g.addEntry().set(447, 'D');
       }},
      {"a bad value inside a nested entry", "U1",
       [](Message& m) { m.group(453).addEntry().set(448, "P\x01"); }},
      {"an empty MsgType", "", [](Message& m) { m.set(58, "x"); }},
      {"a MsgType with an SOH", "U\x01", [](Message& m) { m.set(58, "x"); }},
      {"a MsgType of nine characters", "ABCDEFGHI", [](Message& m) { m.set(58, "x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Message m(c.msgType);
    c.set(m);
    Error e = m.error();
    EXPECT_EQ(e.code(), ErrorCode::kConfiguration);
    // Whatever was refused is not on the wire.
    EXPECT_EQ(m.wireFields().find("\x01"
                                  "55=X"),
              std::string::npos);
  }
  // The first refusal is the one kept.
  Message m("U1");
  m.set(0, "x").set(58, "");
  EXPECT_EQ(m.error().message(), "field 0: a tag is a positive number");
}

TEST(ProgramMessage, DecimalsFromText) {
  struct Case {
    std::string text;
    std::optional<std::string> back;  // the text it writes again; nullopt: refused
  };
  // A digit is needed on both sides of a point. The 19-digit number would fit an int64 and is
  // refused all the same, so the range of int64 is not the limit.
  const std::vector<Case> cases = {
      {"2600.50", "2600.50"}, {"-0.005", "-0.005"},    {"7", "7"},
      {"0.0", "0.0"},         {"", std::nullopt},      {"-", std::nullopt},
      {".5", std::nullopt},   {"5.", std::nullopt},    {"1e5", std::nullopt},
      {"+1", std::nullopt},   {"1.2.3", std::nullopt}, {"1234567890123456789", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Decimal> d = Decimal::parse(c.text);
    // Ends the test on a mismatch, because `*c.back` below must not be read when the row expects a
    // refusal.
    ASSERT_EQ(d.has_value(), c.back.has_value());
    if (d) {
      EXPECT_EQ(d->text(), *c.back);
    }
  }
}

}  // namespace
}  // namespace fix
