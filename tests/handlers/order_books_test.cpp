// Full books from snapshots and incremental refreshes, checked against a book the test keeps
// itself from the same changes, for counterparties that move levels by position and for those
// that name entries by ID; then the edge cases of each.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "handler_fixture.hpp"
#include "handlers/order_books.hpp"

namespace fix::test {
namespace {

const WallTime kAt = WallTime(std::chrono::seconds(1797500000));

// The test's own book of one symbol: levels best first, as (price, size), and each level's ID.
struct ModelSide {
  bool bids;
  std::vector<BookLevel> levels;
  std::vector<std::string> ids;
};
struct ModelBook {
  ModelSide bids{true, {}, {}};
  ModelSide asks{false, {}, {}};
};

std::string levelsText(const std::vector<BookLevel>& levels) {
  std::string out;
  for (const BookLevel& l : levels) out += fmt::format("{}x{} ", l.Price, l.Size);
  return out;
}

// Applies `msg` and gives the one book it changed for `symbol` (fails when there is none).
Book applyOne(OrderBooks& books, const std::string& msg, const std::string& symbol) {
  std::vector<Book> changed;
  books.apply(MessageView(msg), "ORLEQ2", kAt, changed);
  for (const Book& b : changed)
    if (b.Symbol == symbol) return b;
  ADD_FAILURE() << "no book for " << symbol << " after " << bars(msg);
  return {};
}

void expectSame(const Book& got, const ModelBook& want) {
  EXPECT_EQ(levelsText(got.Bids), levelsText(want.bids.levels));
  EXPECT_EQ(levelsText(got.Asks), levelsText(want.asks.levels));
}

// Random changes, each in both books; `byID` says how the counterparty names its levels.
void randomChanges(bool byID, unsigned seed) {
  constexpr size_t kDepth = 10;
  std::mt19937 rng(seed);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  OrderBooks books(kDepth);
  ModelBook model;
  int nextID = 0;
  double nextPrice = 1000;
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    std::string entries;
    int count = 0;
    for (int k = 0, n = 1 + static_cast<int>(pick(3)); k < n; ++k) {
      const bool bid = pick(2) == 0;
      ModelSide& side = bid ? model.bids : model.asks;
      auto& lv = side.levels;
      const size_t size = lv.size();
      // New while there is room a level past the depth, else change or delete.
      size_t action = size == 0 ? 0 : pick(size > kDepth ? 2 : 3);
      if (size > 0 && action == 0 && size > kDepth) action = 1;
      if (size > kDepth) action = 1 + pick(2);
      const double qty = static_cast<double>(1 + pick(50));
      std::string e = fmt::format("279={}|269={}|55=XAUUSD|", action, bid ? 0 : 1);
      if (!byID) {
        // By level: the counterparty keeps the order; prices need not follow it here.
        const double price = nextPrice += 0.5;
        if (action == 0) {
          const size_t at = pick(size + 1);
          lv.insert(lv.begin() + static_cast<std::ptrdiff_t>(at), BookLevel{price, qty});
          e += fmt::format("270={}|271={}|290={}|", price, qty, at + 1);
        } else if (action == 1) {
          const size_t at = pick(size);
          lv[at] = BookLevel{price, qty};
          e += fmt::format("270={}|271={}|290={}|", price, qty, at + 1);
        } else {
          const size_t at = pick(size);
          lv.erase(lv.begin() + static_cast<std::ptrdiff_t>(at));
          e += fmt::format("290={}|", at + 1);
        }
      } else {
        // By ID: the book sorts by price; prices are never equal, so the order is certain.
        auto place = [&](double price) {
          size_t at = 0;
          while (at < lv.size() && (bid ? lv[at].Price > price : lv[at].Price < price)) ++at;
          return at;
        };
        if (action == 0) {
          const double price = 1000 + static_cast<double>(pick(4000)) / 4 + nextPrice / 1e6;
          nextPrice += 1;
          const std::string id = fmt::format("E{}", nextID++);
          const size_t at = place(price);
          lv.insert(lv.begin() + static_cast<std::ptrdiff_t>(at), BookLevel{price, qty});
          side.ids.insert(side.ids.begin() + static_cast<std::ptrdiff_t>(at), id);
          e += fmt::format("278={}|270={}|271={}|", id, price, qty);
        } else {
          const size_t at = pick(size);
          const std::string id = side.ids[at];
          const double price = lv[at].Price;
          lv.erase(lv.begin() + static_cast<std::ptrdiff_t>(at));
          side.ids.erase(side.ids.begin() + static_cast<std::ptrdiff_t>(at));
          if (action == 1) {
            const size_t to = place(price);
            lv.insert(lv.begin() + static_cast<std::ptrdiff_t>(to), BookLevel{price, qty});
            side.ids.insert(side.ids.begin() + static_cast<std::ptrdiff_t>(to), id);
            e += fmt::format("278={}|270={}|271={}|", id, price, qty);
          } else {
            e += fmt::format("278={}|", id);
          }
        }
      }
      // Levels past the depth are forgotten, in both books.
      if (lv.size() > kDepth) {
        lv.resize(kDepth);
        if (byID) side.ids.resize(kDepth);
      }
      entries += e;
      ++count;
    }
    const Book got =
        applyOne(books, inbound("X", fmt::format("268={}|{}", count, entries)), "XAUUSD");
    expectSame(got, model);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(OrderBooks, ByLevelAgainstTheTestsOwnBook) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    randomChanges(false, seed);
  }
}

TEST(OrderBooks, ByEntryIDAgainstTheTestsOwnBook) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    randomChanges(true, seed);
  }
}

TEST(OrderBooks, SnapshotsAndTheEdgesOfEachWay) {
  struct Case {
    std::string what;
    std::vector<std::string> messages;  // type and fields, '|' for SOH
    std::string bids, asks;
  };
  const std::string snapshot =
      "W|55=XAUUSD|268=4|269=0|270=10|271=1|269=1|270=11|271=2|269=0|270=9|271=3|269=1|"
      "270=12|271=4|";
  const std::vector<Case> cases = {
      {"a snapshot sorts each side", {snapshot}, "10x1 9x3 ", "11x2 12x4 "},
      {"a snapshot beyond the depth keeps the best",
       {"W|55=XAUUSD|268=4|269=0|270=1|271=1|269=0|270=4|271=1|269=0|270=3|271=1|269=0|270=2|"
        "271=1|"},
       "4x1 3x1 2x1 ",
       ""},
      {"a snapshot replaces the whole book",
       {snapshot, "W|55=XAUUSD|268=1|269=1|270=13|271=1|"},
       "",
       "13x1 "},
      {"an empty snapshot empties it", {snapshot, "W|55=XAUUSD|268=0|"}, "", ""},
      {"a level inserted in the middle pushes the rest down",
       {snapshot, "X|268=1|279=0|269=0|55=XAUUSD|270=9.5|271=7|290=2|"},
       "10x1 9.5x7 9x3 ",
       "11x2 12x4 "},
      {"a new level by price, and one at a price already there",
       {snapshot,
        "X|268=2|279=0|269=1|55=XAUUSD|270=11.5|271=1|279=0|269=1|55=XAUUSD|270=11|"
        "271=9|"},
       "10x1 9x3 ",
       "11x9 11.5x1 12x4 "},
      {"a change and a delete by price",
       {snapshot, "X|268=2|279=1|269=0|55=XAUUSD|270=9|271=5|279=2|269=1|55=XAUUSD|270=11|"},
       "10x1 9x5 ",
       "12x4 "},
      {"delete thru and delete from",
       {"W|55=XAUUSD|268=3|269=0|270=3|271=1|269=0|270=2|271=1|269=0|270=1|271=1|",
        "X|268=2|279=3|269=0|55=XAUUSD|290=1|279=4|269=0|55=XAUUSD|290=2|"},
       "2x1 ",
       ""},
      {"levels that are not there are left alone",
       {snapshot,
        "X|268=3|279=1|269=0|55=XAUUSD|270=1|271=1|290=7|279=2|269=0|55=XAUUSD|290=9|"
        "279=0|269=0|55=XAUUSD|270=1|271=1|290=5|"},
       "10x1 9x3 ",
       "11x2 12x4 "},
      {"entries of other types and of no symbol change nothing",
       {snapshot, "X|268=2|279=0|269=2|55=XAUUSD|270=10|271=1|279=0|269=0|270=99|271=1|"},
       "10x1 9x3 ",
       "11x2 12x4 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OrderBooks books(3);
    Book last;
    for (const std::string& m : c.messages) {
      const size_t bar = m.find('|');
      std::vector<Book> changed;
      books.apply(MessageView(inbound(m.substr(0, bar), m.substr(bar + 1))), "ORLEQ2", kAt,
                  changed);
      for (const Book& b : changed) last = b;
    }
    EXPECT_EQ(last.Symbol, "XAUUSD");
    EXPECT_EQ(last.SessionID, "ORLEQ2");
    EXPECT_EQ(last.Timestamp, kAt);
    EXPECT_EQ(levelsText(last.Bids), c.bids);
    EXPECT_EQ(levelsText(last.Asks), c.asks);
  }
  // One message, two symbols: a book for each, in the order they came.
  OrderBooks books(3);
  std::vector<Book> changed;
  books.apply(MessageView(inbound("X",
                                  "268=2|279=0|269=0|55=B|270=1|271=1|279=0|269=1|55=A|"
                                  "270=2|271=1|")),
              "ORLEQ2", kAt, changed);
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0].Symbol, "B");
  EXPECT_EQ(changed[1].Symbol, "A");
  // Anything but W and X changes nothing.
  changed.clear();
  books.apply(MessageView(inbound("8", "55=B|268=1|269=0|270=1|271=1|")), "ORLEQ2", kAt, changed);
  EXPECT_TRUE(changed.empty());
}

}  // namespace
}  // namespace fix::test
