#include "handlers/order_books.hpp"

#include <algorithm>

#include "wire/field_values.hpp"

namespace fix {

namespace {

constexpr FieldTag kSymbol("55");
constexpr FieldTag kNoEntries("268");
constexpr FieldTag kEntryType("269");
constexpr FieldTag kPrice("270");
constexpr FieldTag kSize("271");
constexpr FieldTag kEntryID("278");
constexpr FieldTag kAction("279");
constexpr FieldTag kPosition("290");

// One entry of the message's NoMDEntries group, as far as a book needs it.
struct Entry {
  std::string_view action = "0";  // a snapshot's entries are all new
  std::string_view type, symbol, price, size, id, position;
};

// The entries of the group, each told by the tag that begins the first one; the message's
// symbol (before the group) stands for an entry that names none.
std::vector<Entry> entriesOf(const MessageView& msg) {
  std::vector<Entry> entries;
  std::string_view symbol;
  std::string_view delimiter;
  bool inGroup = false;
  for (FieldCursor c = msg.cursor(); c.next();) {
    const Field& f = c.field();
    if (!inGroup) {
      if (f.is(kSymbol)) symbol = f.valueOf(kSymbol);
      if (f.is(kNoEntries)) inGroup = true;
      continue;
    }
    const std::string_view tag = f.tag();
    if (delimiter.empty()) delimiter = tag;
    if (tag == delimiter) entries.push_back(Entry{.symbol = symbol});
    Entry& e = entries.back();
    if (f.is(kAction))
      e.action = f.valueOf(kAction);
    else if (f.is(kEntryType))
      e.type = f.valueOf(kEntryType);
    else if (f.is(kSymbol))
      e.symbol = f.valueOf(kSymbol);
    else if (f.is(kPrice))
      e.price = f.valueOf(kPrice);
    else if (f.is(kSize))
      e.size = f.valueOf(kSize);
    else if (f.is(kEntryID))
      e.id = f.valueOf(kEntryID);
    else if (f.is(kPosition))
      e.position = f.valueOf(kPosition);
  }
  return entries;
}

bool better(const OrderBooks::SideLevels& side, double a, double b) {
  return side.bids ? a > b : a < b;
}

// Where a level of this price goes: behind those at least as good.
size_t placeByPrice(const OrderBooks::SideLevels& side, double price) {
  size_t at = 0;
  while (at < side.levels.size() && !better(side, price, side.levels[at].price)) ++at;
  return at;
}

template <typename Match>
std::vector<OrderBooks::Level>::iterator findLevel(OrderBooks::SideLevels& side, Match match) {
  return std::find_if(side.levels.begin(), side.levels.end(), match);
}

void applyEntry(OrderBooks::SideLevels& side, const Entry& e, size_t depth) {
  auto& levels = side.levels;
  const double price = readNumber(e.price).value_or(0);
  const double size = readNumber(e.size).value_or(0);
  const int64_t position = parseDecimalInt(e.position).value_or(0);
  const bool byLevel = position > 0;
  const size_t index = byLevel ? static_cast<size_t>(position - 1) : 0;
  auto byID = [&](const OrderBooks::Level& l) { return l.id == e.id; };
  auto byPrice = [&](const OrderBooks::Level& l) { return l.price == price; };
  const OrderBooks::Level level{std::string(e.id), price, size};
  if (e.action == "0") {  // new
    if (byLevel) {
      if (index > levels.size()) return;  // a hole in the book: nothing to put it after
      levels.insert(levels.begin() + static_cast<std::ptrdiff_t>(index), level);
    } else if (auto same = e.id.empty() ? findLevel(side, byPrice) : levels.end();
               same != levels.end()) {
      same->size = size;  // a book by price has one level per price
    } else {
      levels.insert(levels.begin() + static_cast<std::ptrdiff_t>(placeByPrice(side, price)), level);
    }
  } else if (e.action == "1") {  // change
    if (byLevel) {
      if (index < levels.size()) levels[index] = level;
    } else if (auto it = e.id.empty() ? findLevel(side, byPrice) : findLevel(side, byID);
               it != levels.end()) {
      levels.erase(it);
      levels.insert(levels.begin() + static_cast<std::ptrdiff_t>(placeByPrice(side, price)), level);
    }
  } else if (e.action == "2") {  // delete
    if (byLevel) {
      if (index < levels.size()) levels.erase(levels.begin() + static_cast<std::ptrdiff_t>(index));
    } else if (auto it = e.id.empty() ? findLevel(side, byPrice) : findLevel(side, byID);
               it != levels.end()) {
      levels.erase(it);
    }
  } else if (e.action == "3" && byLevel) {  // delete thru: the levels up to this one
    levels.erase(levels.begin(),
                 levels.begin() + static_cast<std::ptrdiff_t>(std::min(index + 1, levels.size())));
  } else if (e.action == "4" && byLevel) {  // delete from: this level and those behind it
    if (index < levels.size()) levels.resize(index);
  }
  if (levels.size() > depth) levels.resize(depth);
}

std::vector<BookLevel> levelsOf(const OrderBooks::SideLevels& side) {
  std::vector<BookLevel> out;
  out.reserve(side.levels.size());
  for (const OrderBooks::Level& l : side.levels) out.push_back({l.price, l.size});
  return out;
}

}  // namespace

OrderBooks::SymbolBook& OrderBooks::bookOf(std::string_view symbol) {
  auto it = books_.find(symbol);
  if (it == books_.end()) it = books_.emplace(std::string(symbol), SymbolBook{}).first;
  return it->second;
}

void OrderBooks::apply(const MessageView& msg, std::string_view sessionID, WallTime at,
                       std::vector<Book>& changed) {
  const std::string_view msgType = msg.field("35");
  const bool snapshot = msgType == "W";
  if (!snapshot && msgType != "X") return;
  std::vector<std::string_view> symbols;  // changed, in order
  auto touched = [&](std::string_view symbol) {
    if (std::find(symbols.begin(), symbols.end(), symbol) != symbols.end()) return false;
    symbols.push_back(symbol);
    return true;
  };
  for (const Entry& e : entriesOf(msg)) {
    if (e.symbol.empty() || (e.type != "0" && e.type != "1")) continue;
    SymbolBook& book = bookOf(e.symbol);
    // A snapshot is the whole book: what it does not list is gone.
    if (touched(e.symbol) && snapshot) book = SymbolBook{};
    applyEntry(e.type == "0" ? book.bids : book.asks, e, depth_);
  }
  if (snapshot && symbols.empty()) {
    // A snapshot without entries empties its symbol's book.
    if (const std::string_view symbol = msg.field("55"); !symbol.empty()) {
      bookOf(symbol) = SymbolBook{};
      symbols.push_back(symbol);
    }
  }
  for (std::string_view symbol : symbols) {
    const SymbolBook& book = bookOf(symbol);
    changed.push_back(Book{std::string(sessionID), std::string(symbol), levelsOf(book.bids),
                           levelsOf(book.asks), at});
  }
}

}  // namespace fix
