// Market data: snapshots (W) and incremental refreshes (X) become quotes, request rejects (Y)
// become MarketDataReject records.
#include <algorithm>
#include <charconv>
#include <optional>

#include "handlers/handler_set.hpp"
#include "handlers/handlers.hpp"
#include "handlers/market_data_parse.hpp"
#include "wire/field_values.hpp"

namespace fix {

namespace {

// Appends `v` as "{:.5f}" formats it (correctly rounded); every snapshot logs two prices, and
// to_chars does it without a format string to interpret.
void appendFixed5(std::string& out, double v) {
  char digits[400];  // the largest double has 309 digits before the point
  const auto end = std::to_chars(digits, digits + sizeof digits, v, std::chars_format::fixed, 5);
  out.append(digits, end.ptr);
}

constexpr FieldTag kSymbol("55");
constexpr FieldTag kMDReqID("262");
constexpr FieldTag kEntryType("269");
constexpr FieldTag kEntryPx("270");
constexpr FieldTag kEntrySize("271");
constexpr FieldTag kUpdateAction("279");
constexpr FieldTag kPositionNo("290");
constexpr FieldTag kRejReason("281");
constexpr FieldTag kText("58");

// Entry type and action values are one character in practice; comparing them as such keeps
// the walk free of library calls.
bool is(std::string_view value, char c) {
  return value.size() == 1 && value[0] == c;
}

// readNumber for the plain prices and sizes that make up nearly all quotes: digits with an
// optional decimal point, nothing else, at most 15 digits in all. Such a value is an integer
// below 2^53 divided by a power of ten up to 10^15, both exact doubles, so the one division is
// correctly rounded and equals what readNumber gives. Anything else goes to readNumber.
[[gnu::always_inline]] inline std::optional<double> readQuoteNumber(std::string_view text) {
  static constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const char* p = text.data();
  const size_t n = text.size();
  // One pass, one branch per byte that a digit takes; the point's place is noted.
  uint64_t mantissa = 0;
  size_t point = n;
  for (size_t i = 0; i < n; ++i) {
    const auto digit = static_cast<unsigned>(static_cast<unsigned char>(p[i])) - '0';
    if (digit < 10) {
      mantissa = mantissa * 10 + digit;
    } else if (p[i] == '.' && point == n) {
      point = i;
    } else {
      return readNumber(text);
    }
  }
  const size_t fractionDigits = point == n ? 0 : n - point - 1;
  const size_t digits = point == n ? n : n - 1;
  if (digits == 0 || digits > 15) return readNumber(text);
  // Sizes are whole numbers, exact as they are: no division to wait for.
  if (fractionDigits == 0) return static_cast<double>(mantissa);
  return static_cast<double>(mantissa) / kPowersOfTen[fractionDigits];
}

// One entry of a snapshot's side: its price and size (a null data() where it gave none), and
// whether it says it is the top of the book (290=1).
struct BookEntry {
  std::string_view price, size;
  bool top = false;
};

double entryNumber(std::string_view value) {
  return value.data() ? readQuoteNumber(value).value_or(0) : 0;
}

// The best entry of one side of a snapshot so far. A one-level book has one entry a side, and
// that is it. Of several, the entry that says it is the top; else the best price, the highest
// bid or the lowest offer, the first of equals (feeds send best first). An entry without a
// readable positive price is no level: it is the side's only when nothing better comes.
class BestOfSide {
 public:
  explicit BestOfSide(bool bid) : bid_(bid) {}

  void consider(const BookEntry& e) {
    if (!any_) {
      any_ = true;
      best_ = e;
      return;
    }
    if (best_.top) return;
    if (e.top) {
      best_ = e;
      price_.reset();
      return;
    }
    if (!price_) price_ = entryNumber(best_.price);
    const double price = entryNumber(e.price);
    if (price > 0 && (*price_ <= 0 || (bid_ ? price > *price_ : price < *price_))) {
      best_ = e;
      price_ = price;
    }
  }
  double price() const { return price_ ? *price_ : entryNumber(best_.price); }
  double size() const { return entryNumber(best_.size); }

 private:
  const bool bid_;
  bool any_ = false;
  BookEntry best_;
  std::optional<double> price_;  // best_'s price, once read for a comparison
};

}  // namespace

MarketData readSnapshotQuote(const MessageView& msg, std::string_view sessionID,
                             WallTime receivedAt) {
  // Symbol and MDReqID are the first fields with those tags, as the field lookup finds them;
  // the walk meets them anyway.
  std::optional<std::string_view> symbol, mdReqID;
  // An entry runs from its type (269) to the next; a price or size counts for the entry in
  // force, and within an entry the last one wins (an unreadable value reads as 0). Numbers
  // are read once an entry is over, and only where a side has more than one to choose from.
  // The side of the entry in force: 0 bid, 1 offer, -1 neither (also before any).
  int side = -1;
  BookEntry entry;
  BestOfSide best[2] = {BestOfSide(true), BestOfSide(false)};
  auto endEntry = [&] {
    if (side >= 0) best[side].consider(entry);
    entry = BookEntry{};
  };
  // Tested in the order of how often they come: most fields of a book are prices and sizes.
  for (FieldCursor c = msg.cursor(); c.next();) {
    const Field& f = c.field();
    if (f.is(kEntryPx)) {
      entry.price = f.valueOf(kEntryPx);
    } else if (f.is(kEntrySize)) {
      entry.size = f.valueOf(kEntrySize);
    } else if (f.is(kEntryType)) {
      endEntry();
      const std::string_view type = f.valueOf(kEntryType);
      side = is(type, '0') ? 0 : is(type, '1') ? 1 : -1;
    } else if (f.is(kSymbol)) {
      if (!symbol) symbol = f.valueOf(kSymbol);
    } else if (f.is(kMDReqID)) {
      if (!mdReqID) mdReqID = f.valueOf(kMDReqID);
    } else if (f.is(kPositionNo)) {
      entry.top = parseDecimalInt(f.valueOf(kPositionNo)) == 1;
    }
  }
  endEntry();
  // The strings are made in their places: assigning a view to a string is a call that first
  // checks whether the view overlaps the string's own characters.
  return MarketData{.Symbol = std::string(symbol.value_or(std::string_view())),
                    .Bid = best[0].price(),
                    .Ask = best[1].price(),
                    .BidSize = best[0].size(),
                    .AskSize = best[1].size(),
                    .MDReqID = std::string(mdReqID.value_or(std::string_view())),
                    .SessionID = std::string(sessionID),
                    .Timestamp = receivedAt};
}

void readIncrementalQuotes(const MessageView& msg, std::string_view sessionID, WallTime receivedAt,
                           QuoteSink sink, void* context) {
  // Values in force, carried from one entry to the next within the message: an entry that
  // leaves out a field repeats the previous entry's value. Not so its level (290), which is
  // its own or 0.
  std::string_view currentSymbol, currentAction, currentType;
  double price = 0;
  double size = 0;
  int64_t level = 0;
  // The size (271) closes an entry, but its level comes after the size in the standard order
  // of the group's fields: the entry's record waits until the next entry begins (a field an
  // entry starts with or carries before its size) or the message ends.
  // A plain record and a flag rather than std::optional: g++ 12 at -O3 takes the optional's
  // strings for uninitialised on one of the paths it inlines.
  MarketData pending;
  bool havePending = false;
  bool sized = false;  // the entry in force has had its size
  auto endEntry = [&] {
    if (havePending) sink(context, std::move(pending));
    havePending = false;
    sized = false;
    level = 0;
  };
  for (FieldCursor c = msg.cursor(); c.next();) {
    const Field& f = c.field();
    if (f.is(kSymbol)) {
      if (sized) endEntry();
      currentSymbol = f.valueOf(kSymbol);
    } else if (f.is(kUpdateAction)) {
      if (sized) endEntry();
      currentAction = f.valueOf(kUpdateAction);
    } else if (f.is(kEntryType)) {
      if (sized) endEntry();
      currentType = f.valueOf(kEntryType);
    } else if (f.is(kEntryPx)) {
      if (sized) endEntry();
      if (auto v = readQuoteNumber(f.valueOf(kEntryPx))) price = *v;
    } else if (f.is(kEntrySize)) {
      if (sized) endEntry();
      sized = true;
      if (auto v = readQuoteNumber(f.valueOf(kEntrySize))) size = *v;
      // Deletes, entries without a price and entries before any symbol give no quote.
      if (currentSymbol.empty() || price <= 0 || is(currentAction, '2')) continue;
      pending = MarketData{.Symbol = std::string(currentSymbol),
                           .SessionID = std::string(sessionID),
                           .Timestamp = receivedAt,
                           .MDEntryPositionNo = level};
      havePending = true;
      MarketData& md = pending;
      if (is(currentType, '0')) {
        md.Bid = price;
        md.BidSize = size;
      } else if (is(currentType, '1')) {
        md.Ask = price;
        md.AskSize = size;
      }
    } else if (f.is(kPositionNo)) {
      level = std::max<int64_t>(0, parseDecimalInt(f.valueOf(kPositionNo)).value_or(0));
      if (havePending) pending.MDEntryPositionNo = level;
    }
  }
  endEntry();
}

namespace handlers {

void marketDataSnapshot(const MessageView& msg, const HandlerContext& ctx, HandlerOutput& out) {
  MarketData md = readSnapshotQuote(msg, ctx.sessionID, ctx.receivedAt);

  std::string& text = out.line();
  text.append("[FIX] MarketData from ").append(ctx.sessionName).append(": ").append(md.Symbol);
  text.append(" Bid=");
  appendFixed5(text, md.Bid);
  text.append(" Ask=");
  appendFixed5(text, md.Ask);
  out.record(std::move(md), Delivery::kTryAndReport);
}

void marketDataIncremental(const MessageView& msg, const HandlerContext& ctx, HandlerOutput& out) {
  // Refreshes come in bursts; a full queue loses them silently rather than flooding the log.
  readIncrementalQuotes(
      msg, ctx.sessionID, ctx.receivedAt,
      [](void* output, MarketData&& md) {
        static_cast<HandlerOutput*>(output)->record(std::move(md), Delivery::kTry);
      },
      &out);
}

void marketDataReject(const MessageView& msg, const HandlerContext& ctx, HandlerOutput& out) {
  std::string_view v[3];
  msg.fields({kMDReqID, kRejReason, kText}, v);
  addLine(out, "[FIX] MarketDataReject from {}: MDReqID={}, Reason={}, Text={}", ctx.sessionName,
          v[0], v[1], v[2]);
  // The session forgets the subscription when it takes this record.
  MarketDataReject rejected;
  rejected.MDReqID = v[0];
  rejected.Reason = v[1];
  rejected.Text = v[2];
  rejected.SessionID = ctx.sessionID;
  out.record(std::move(rejected), Delivery::kTry);
}

}  // namespace handlers

}  // namespace fix
