/*
 * Feeds hand-written field lists for message types W, X and Y through the handler fixture and
 * checks the records and log lines that come out. Most tests walk a table: handle() gets a type
 * and fields with '|' as separator, and the result offers the logged lines plus the delivered
 * records, picked by record type and delivery mode. Snapshots must give one record holding the top
 * of both sides, refreshes one record for each size field that counts, and rejects one record with
 * the texts as received. Number reading is checked against readNumber instead of written results.
 * The cases share no state, since each calls handle() afresh.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wire/field_values.hpp"

#include "handler_fixture.hpp"

namespace fix {
namespace {

using test::handle;
using test::kReceivedAt;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The expected numbers of one record, where 0 stands for a side or size the message did not give.
// Symbol is only a view, so a case must fill it from a string literal or other text that outlives
// the table.
struct Quote {
  std::string_view Symbol;
  double Bid = 0, Ask = 0, BidSize = 0, AskSize = 0;
};

// Uses EXPECT throughout, so one wrong field does not hide the others. EXPECT_DOUBLE_EQ lets the
// last few bits differ; the exact bits are the business of the test that compares with readNumber.
void expectQuote(const MarketData& got, const Quote& want) {
  EXPECT_EQ(got.Symbol, want.Symbol);
  EXPECT_DOUBLE_EQ(got.Bid, want.Bid);
  EXPECT_DOUBLE_EQ(got.Ask, want.Ask);
  EXPECT_DOUBLE_EQ(got.BidSize, want.BidSize);
  EXPECT_DOUBLE_EQ(got.AskSize, want.AskSize);
}

// ----- snapshots (35=W)

TEST(MarketDataSnapshot, TakesEachSideFromItsEntries) {
  struct Case {
    const char* name;
    std::string entries;  // the fields after 55 and 262
    Quote want;
  };
  // A bid's size must travel with its price: 1.20 at size 1 followed by 1.25 at size 7 gives 1.25
  // with 7, not with 1. Within one entry the later 270 replaces the earlier, even when it is
  // lower, so 1.20 then 1.10 gives 1.10. Types "00" and "1 " match neither side, which leaves all
  // four numbers 0. Reading a number skips leading blanks and stops at the first character that
  // does not fit, so " 1.5e1" is 15 and "2abc" is 2.
  const std::vector<Case> cases = {
      {"both sides",
       "268=2|269=0|270=1.25|271=5|269=1|270=1.30|271=3|",
       {"XAUUSD", 1.25, 1.30, 5, 3}},
      {"offer only", "268=1|269=1|270=1.30|271=3|", {"XAUUSD", 0, 1.30, 0, 3}},
      {"no entries", "268=0|", {"XAUUSD", 0, 0, 0, 0}},
      {"higher second bid wins",
       "269=0|270=1.20|271=1|269=0|270=1.25|271=7|",
       {"XAUUSD", 1.25, 0, 7, 0}},
      {"last price of an entry wins", "269=0|270=1.20|270=1.10|271=1|", {"XAUUSD", 1.10, 0, 1, 0}},
      {"trade entry ignored",
       "269=0|270=1.25|271=5|269=2|270=9.99|271=9|269=1|270=1.30|271=3|",
       {"XAUUSD", 1.25, 1.30, 5, 3}},
      {"price before any entry type ignored",
       "270=9|271=9|269=1|270=1.30|271=3|",
       {"XAUUSD", 0, 1.30, 0, 3}},
      {"longer tags are not entry fields",
       "269=0|1269=1|270=1.25|1270=7|271=5|1271=8|",
       {"XAUUSD", 1.25, 0, 5, 0}},
      {"entry type must match exactly",
       "269=00|270=1.25|271=5|269=1 |270=1.30|271=3|",
       {"XAUUSD", 0, 0, 0, 0}},
      {"blanks and exponent", "269=0|270= 1.5e1|271=2abc|", {"XAUUSD", 15, 0, 2, 0}},
      {"a later symbol does not count", "269=0|270=1|271=1|55=XAGUSD|", {"XAUUSD", 1, 0, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The prefix puts 55=XAUUSD ahead of the entries, so the case ending in 55=XAGUSD really
    // offers a second symbol, and the first one has to win.
    test::Handled out = handle("W", "55=XAUUSD|262=MD_1|" + c.entries);
    auto got = out.only<MarketData>(Delivery::kTryAndReport);
    // Must be an ASSERT, because the lines below index got[0].
    ASSERT_EQ(got.size(), 1u);
    expectQuote(got[0], c.want);
    EXPECT_EQ(got[0].MDReqID, "MD_1");
    EXPECT_EQ(got[0].SessionID, "ORLEQ2");
    EXPECT_EQ(got[0].Timestamp, kReceivedAt);
    EXPECT_EQ(got[0].MDEntryPositionNo, 0);
    EXPECT_EQ(out.lines.size(), 1u);
  }
}

// A book with depth gives its top: the entry that says it is level 1, else the highest bid and
// the lowest offer, each with its own size.
TEST(MarketDataSnapshot, CarriesTheBestLevelOfEachSide) {
  struct Case {
    const char* name;
    std::string entries;
    Quote want;
    // The whole log line, with prices written to five decimals: 2650.10 appears as 2650.10000 and
    // a missing side as 0.00000.
    std::string line;
  };
  // The six sizes all differ, so the size in the result tells which entry was taken: 1 can only be
  // the bid at 2650.10 and 4 only the offer at 2650.20.
  const std::string levels =
      "268=6|269=0|270=2650.10|271=1|290=1|269=0|270=2650.00|271=2|290=2|"
      "269=0|270=2649.90|271=3|290=3|269=1|270=2650.20|271=4|290=1|"
      "269=1|270=2650.30|271=5|290=2|269=1|270=2650.40|271=6|290=3|";
  // Position beats price: the bid 2650.20 at 290=2 loses to 2650.10 at 290=1. There the position
  // comes before the price, while on the offer side it comes after the size, so an entry can be
  // judged only once all its fields are read. A zero offer has to be passed over or it would win
  // as the lowest, and the size 7 next to an empty price must not reach the result. Only when a
  // side has no usable level does its single entry stay, as with 270=abc and 271=2, which give
  // price 0 and size 2.
  const std::vector<Case> cases = {
      {"three levels, best first, with positions",
       levels,
       {"XAUUSD", 2650.10, 2650.20, 1, 4},
       "[FIX] MarketData from ORLEQ Market Data Feed: XAUUSD Bid=2650.10000 Ask=2650.20000"},
      {"three levels, best first, no positions",
       "269=0|270=2650.10|271=1|269=0|270=2650.00|271=2|269=0|270=2649.90|271=3|"
       "269=1|270=2650.20|271=4|269=1|270=2650.30|271=5|269=1|270=2650.40|271=6|",
       {"XAUUSD", 2650.10, 2650.20, 1, 4},
       "[FIX] MarketData from ORLEQ Market Data Feed: XAUUSD Bid=2650.10000 Ask=2650.20000"},
      {"levels in no order, no positions",
       "269=1|270=2650.40|271=6|269=0|270=2649.90|271=3|269=1|270=2650.20|271=4|"
       "269=0|270=2650.10|271=1|269=1|270=2650.30|271=5|269=0|270=2650.00|271=2|",
       {"XAUUSD", 2650.10, 2650.20, 1, 4},
       "[FIX] MarketData from ORLEQ Market Data Feed: XAUUSD Bid=2650.10000 Ask=2650.20000"},
      {"the level that says it is first wins over a better price",
       "269=0|270=2650.20|271=9|290=2|269=0|290=1|270=2650.10|271=1|"
       "269=1|270=2650.30|271=5|290=1|269=1|270=2650.20|271=4|290=2|",
       {"XAUUSD", 2650.10, 2650.30, 1, 5},
       "[FIX] MarketData from ORLEQ Market Data Feed: XAUUSD Bid=2650.10000 Ask=2650.30000"},
      {"equal prices: the first one's size",
       "269=0|270=1.25|271=5|269=0|270=1.25|271=9|",
       {"XAUUSD", 1.25, 0, 5, 0},
       "[FIX] MarketData from ORLEQ Market Data Feed: XAUUSD Bid=1.25000 Ask=0.00000"},
      {"an unreadable price is no level",
       "269=0|270=1.20|271=1|269=0|270=abc|271=2|269=1|270=|271=7|269=1|270=1.30|271=3|",
       {"XAUUSD", 1.20, 1.30, 1, 3},
       "[FIX] MarketData from ORLEQ Market Data Feed: XAUUSD Bid=1.20000 Ask=1.30000"},
      {"a zero offer is no level",
       "269=1|270=0|271=7|269=1|270=1.30|271=3|",
       {"XAUUSD", 0, 1.30, 0, 3},
       "[FIX] MarketData from ORLEQ Market Data Feed: XAUUSD Bid=0.00000 Ask=1.30000"},
      {"a side with no readable level keeps its one entry",
       "269=0|270=abc|271=2|",
       {"XAUUSD", 0, 0, 2, 0},
       "[FIX] MarketData from ORLEQ Market Data Feed: XAUUSD Bid=0.00000 Ask=0.00000"},
      {"trades between levels change nothing",
       "269=0|270=2650.00|271=2|269=2|270=2651|271=9|269=0|270=2650.10|271=1|",
       {"XAUUSD", 2650.10, 0, 1, 0},
       "[FIX] MarketData from ORLEQ Market Data Feed: XAUUSD Bid=2650.10000 Ask=0.00000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Handled out = handle("W", "55=XAUUSD|262=MD_1|" + c.entries);
    // ElementsAre with one element also fails on extra lines, so a book of six entries still has
    // to log a single line.
    EXPECT_THAT(out.lines, ElementsAre(c.line));
    auto got = out.only<MarketData>(Delivery::kTryAndReport);
    ASSERT_EQ(got.size(), 1u);
    expectQuote(got[0], c.want);
    // Stays 0 even where the chosen entries carried 290=1, because a snapshot record speaks for
    // both sides and not for one level.
    EXPECT_EQ(got[0].MDEntryPositionNo, 0);
  }
}

// Prices and sizes are read by a fast path for plain decimals; whatever the value, the number
// is the very double the general reading gives (0 where it gives none).
TEST(MarketDataSnapshot, NumbersAreExactlyWhatTheGeneralReadingGives) {
  // Plain decimals of growing length come with shapes that are easy to get wrong: a lone or
  // repeated point, leading zeros, signs, blanks, exponents, other separators, bytes above 0x7F
  // and an empty value. No results are written here, so a new value can be added by itself.
  const std::vector<std::string> values = {"0",
                                           "1",
                                           "9",
                                           "10",
                                           "2000.5",
                                           "2000.25",
                                           "0.1",
                                           "0.3",
                                           "1.7976",
                                           "12345678",
                                           "1234567.8",
                                           "9999999.9",
                                           "99999999",
                                           "0.000001",
                                           ".5",
                                           "5.",
                                           ".",
                                           "..",
                                           "1.2.3",
                                           "00000001",
                                           "0000.0001",
                                           "123456789",
                                           "1234567.89",
                                           "12345678.9",
                                           "123456789012345",
                                           "1.23456789012345",
                                           "1e5",
                                           "+1",
                                           "-1",
                                           " 1",
                                           "1 ",
                                           "1,5",
                                           "1/2",
                                           "1:2",
                                           "12\xC3\xA9",
                                           "0x10",
                                           "",
                                           "3.14159265",
                                           "2001.12345"};
  for (const std::string& v : values) {
    SCOPED_TRACE(v);
    // The same text goes into price and size, so both readings are checked. With a single bid
    // entry there is no better level to choose, so even a value that is zero, negative or
    // unreadable shows up in the record.
    test::Handled out = handle("W", "55=XAUUSD|262=MD_1|269=0|270=" + v + "|271=" + v + "|");
    auto got = out.only<MarketData>(Delivery::kTryAndReport);
    ASSERT_EQ(got.size(), 1u);
    // readNumber gives no value for text it cannot read, and the record then has to hold 0.
    const double want = readNumber(v).value_or(0);
    // Comparing the bits catches a difference in the last place, or between 0 and -0, that a
    // comparison of doubles could let through. The streamed Bid puts a readable number next to the
    // two integers when this fails.
    EXPECT_EQ(std::bit_cast<uint64_t>(got[0].Bid), std::bit_cast<uint64_t>(want)) << got[0].Bid;
    EXPECT_EQ(std::bit_cast<uint64_t>(got[0].BidSize), std::bit_cast<uint64_t>(want));
  }
}

TEST(MarketDataSnapshot, OneLineAndARecordEvenWithoutSymbol) {
  struct Case {
    std::string fields;
    std::string line;
    Quote want;
  };
  // Without tag 55 the message is neither dropped nor changed: the record has an empty symbol, and
  // the line shows two blanks where the name would stand. Neither case has a 271, so the sizes
  // stay 0 beside valid prices.
  const std::vector<Case> cases = {
      {"55=XAUUSD|262=MD_1|269=0|270=1.25|269=1|270=1.3|",
       "[FIX] MarketData from ORLEQ Market Data Feed: XAUUSD Bid=1.25000 Ask=1.30000",
       {"XAUUSD", 1.25, 1.3, 0, 0}},
      {"269=0|270=2|",
       "[FIX] MarketData from ORLEQ Market Data Feed:  Bid=2.00000 Ask=0.00000",
       {"", 2, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    test::Handled out = handle("W", c.fields);
    EXPECT_THAT(out.lines, ElementsAre(c.line));
    auto got = out.only<MarketData>(Delivery::kTryAndReport);
    ASSERT_EQ(got.size(), 1u);
    expectQuote(got[0], c.want);
  }
}

// ----- incremental refreshes (35=X)

TEST(MarketDataIncremental, EntriesBecomeOneSidedQuotesAtTheirSize) {
  struct Case {
    const char* name;
    std::string entries;
    std::vector<Quote> want;
  };
  // A size field is what yields a record, provided the action is not a delete, a symbol has been
  // seen and the price is not zero. So 271=3 followed by 271=4 gives two records at 1.30, and an
  // entry without 271 gives none. Type, symbol, price and size carry on until replaced: after a
  // deleted entry, 279=0 with only 270=1.26 and 271=6 is still a bid for XAUUSD. Unreadable text
  // replaces nothing, so an empty 271 gives a second record at the old size 5. A symbol that
  // arrives after the size is too late for that entry.
  const std::vector<Case> cases = {
      {"bid and offer change",
       "268=2|279=0|269=0|55=XAUUSD|270=1.25|271=5|279=0|269=1|55=XAUUSD|270=1.30|271=3|",
       {{"XAUUSD", 1.25, 0, 5, 0}, {"XAUUSD", 0, 1.30, 0, 3}}},
      {"delete gives nothing", "279=2|269=0|55=XAUUSD|270=1.25|271=5|", {}},
      {"zero price gives nothing", "279=0|269=0|55=XAUUSD|270=0|271=5|", {}},
      {"no symbol yet gives nothing", "279=0|269=0|270=1.25|271=5|55=XAUUSD|", {}},
      {"entry without size gives nothing", "279=0|269=0|55=XAUUSD|270=1.25|", {}},
      {"other entry type keeps all numbers zero",
       "279=0|269=2|55=XAUUSD|270=1.25|271=5|",
       {{"XAUUSD", 0, 0, 0, 0}}},
      {"values carry to the next entry",
       "279=0|269=1|55=XAUUSD|270=1.30|271=3|271=4|",
       {{"XAUUSD", 0, 1.30, 0, 3}, {"XAUUSD", 0, 1.30, 0, 4}}},
      {"unreadable numbers keep the previous ones",
       "279=0|269=0|55=XAUUSD|270=1.25|271=5|270=abc|271=|",
       {{"XAUUSD", 1.25, 0, 5, 0}, {"XAUUSD", 1.25, 0, 5, 0}}},
      {"delete then new",
       "279=2|269=0|55=XAUUSD|270=1.25|271=5|279=0|270=1.26|271=6|",
       {{"XAUUSD", 1.26, 0, 6, 0}}},
      {"a delete skips only its own entry",
       "279=0|269=0|55=XAUUSD|270=1.25|271=5|279=2|271=1|279=1|271=2|",
       {{"XAUUSD", 1.25, 0, 5, 0}, {"XAUUSD", 1.25, 0, 2, 0}}},
      {"longer tags are not entry fields",
       "279=0|269=0|55=XAUUSD|1279=2|1269=1|155=EURUSD|270=1.25|1271=9|271=5|",
       {{"XAUUSD", 1.25, 0, 5, 0}}},
      {"symbol changes between entries",
       "279=0|269=0|55=XAUUSD|270=1.25|271=5|55=XAGUSD|270=22.5|271=10|",
       {{"XAUUSD", 1.25, 0, 5, 0}, {"XAGUSD", 22.5, 0, 10, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Handled out = handle("X", c.entries);
    // Refreshes come in bursts: never a line, and a full queue loses them silently.
    EXPECT_THAT(out.lines, IsEmpty());
    auto got = out.only<MarketData>(Delivery::kTry);
    // Has to stop the case here, since the loop indexes both vectors by the same i.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      expectQuote(got[i], c.want[i]);
      // Empty because none of the cases sends tag 262.
      EXPECT_EQ(got[i].MDReqID, "");
      EXPECT_EQ(got[i].SessionID, "ORLEQ2");
      EXPECT_EQ(got[i].Timestamp, kReceivedAt);
    }
  }
}

// Each record says which level of the book its entry changes: its own 290, which in the
// standard order of an entry's fields comes after the size; 0 when the entry has none.
TEST(MarketDataIncremental, EachRecordCarriesItsEntrysLevel) {
  struct Case {
    const char* name;
    std::string entries;
    // Runs parallel to levels, one element for each expected record. Only the length of levels is
    // compared with the result, so both lists of a case must be equally long or the loop reads
    // past the end of bids.
    std::vector<double> bids;
    std::vector<int64_t> levels;
  };
  // Unlike price and symbol, the level must not carry over: after an entry with 290=2, the next
  // one without a 290 gets 0, also when the first was a delete. As 290 may follow the size, a
  // record is not complete when its 271 is read. A new entry can begin without a new 279: in
  // 271=1, 290=1, 270=2, 271=2 the second price starts one, so the levels are 1 and 0. The values
  // x and -3 both count as no level.
  const std::vector<Case> cases = {
      {"level after the size",
       "268=2|279=0|269=0|55=XAUUSD|270=2650.10|271=5|290=1|"
       "279=0|269=0|55=XAUUSD|270=2649.90|271=3|290=3|",
       {2650.10, 2649.90},
       {1, 3}},
      {"level not carried to the next entry",
       "279=1|269=0|55=XAUUSD|270=2650.00|271=2|290=2|279=1|269=0|270=2650.10|271=1|",
       {2650.00, 2650.10},
       {2, 0}},
      {"level before the size", "279=0|269=0|55=XAUUSD|290=2|270=2650.00|271=2|", {2650.00}, {2}},
      {"a deleted entry's level is its own",
       "279=2|269=0|55=XAUUSD|270=2650.00|271=2|290=2|279=0|269=0|270=2650.10|271=1|",
       {2650.10},
       {0}},
      {"entries that carry their action",
       "279=0|269=0|55=XAUUSD|270=1|271=1|290=1|270=2|271=2|",
       {1, 2},
       {1, 0}},
      {"an unreadable or negative level is none",
       "279=0|269=0|55=XAUUSD|270=1|271=1|290=x|279=0|270=2|271=2|290=-3|",
       {1, 2},
       {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Handled out = handle("X", c.entries);
    auto got = out.only<MarketData>(Delivery::kTry);
    ASSERT_EQ(got.size(), c.levels.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_DOUBLE_EQ(got[i].Bid, c.bids[i]) << i;
      EXPECT_EQ(got[i].MDEntryPositionNo, c.levels[i]) << i;
    }
  }
}

// ----- rejects (35=Y)

TEST(MarketDataReject, LoggedAndHandedOnWithTheRawReason) {
  // Reason is compared as text, which keeps a missing 281 (empty) apart from the code "0".
  struct Case {
    std::string fields;
    std::string line;
    MarketDataReject want;
  };
  // When a tag is repeated the first one counts, so 262=A before 262=B gives A, and "first" wins
  // over "second". Missing fields leave empty text both in the line and in the record, and the
  // message is still handed on.
  const std::vector<Case> cases = {
      {"262=MD_XAUUSD_1|281=0|58=Unknown symbol|",
       "[FIX] MarketDataReject from ORLEQ Market Data Feed: MDReqID=MD_XAUUSD_1, Reason=0, "
       "Text=Unknown symbol",
       {.MDReqID = "MD_XAUUSD_1", .Reason = "0", .Text = "Unknown symbol"}},
      {"262=MD_NEVER_SENT|",
       "[FIX] MarketDataReject from ORLEQ Market Data Feed: MDReqID=MD_NEVER_SENT, Reason=, "
       "Text=",
       {.MDReqID = "MD_NEVER_SENT"}},
      {"58=first|262=A|58=second|262=B|281=5|",
       "[FIX] MarketDataReject from ORLEQ Market Data Feed: MDReqID=A, Reason=5, Text=first",
       {.MDReqID = "A", .Reason = "5", .Text = "first"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    test::Handled out = handle("Y", c.fields);
    EXPECT_THAT(out.lines, ElementsAre(c.line));
    // Rejects go out with the same delivery mode as refreshes, though unlike those they are also
    // logged.
    auto got = out.only<MarketDataReject>(Delivery::kTry);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].MDReqID, c.want.MDReqID);
    EXPECT_EQ(got[0].Reason, c.want.Reason);
    EXPECT_EQ(got[0].Text, c.want.Text);
    EXPECT_EQ(got[0].SessionID, "ORLEQ2");
  }
}

}  // namespace
}  // namespace fix
