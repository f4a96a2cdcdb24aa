// Market data: snapshots (W) and incremental refreshes (X) become quotes, request rejects (Y)
// become MarketDataReject records.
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

}  // namespace

MarketData readSnapshotQuote(const MessageView& msg, std::string_view sessionID,
                             WallTime receivedAt) {
  // Symbol and MDReqID are the first fields with those tags, as the field lookup finds them;
  // the walk meets them anyway.
  std::optional<std::string_view> symbol, mdReqID;
  // A price or size counts for the entry type in force; the last entry of a side wins, and
  // an unreadable value zeroes its member rather than keeping an older entry's value. So only
  // the last value of each member is read as a number, once the walk is over.
  // The side of the entry type in force: 0 bid, 1 offer, -1 neither (also before any).
  int side = -1;
  // Bid, Ask, BidSize, AskSize; a null data() where no entry gave one.
  std::string_view last[4];
  // Tested in the order of how often they come: most fields of a book are prices and sizes.
  for (FieldCursor c = msg.cursor(); c.next();) {
    const Field& f = c.field();
    if (f.is(kEntryPx)) {
      if (side >= 0) last[side] = f.valueOf(kEntryPx);
    } else if (f.is(kEntrySize)) {
      if (side >= 0) last[2 + side] = f.valueOf(kEntrySize);
    } else if (f.is(kEntryType)) {
      const std::string_view type = f.valueOf(kEntryType);
      side = is(type, '0') ? 0 : is(type, '1') ? 1 : -1;
    } else if (f.is(kSymbol)) {
      if (!symbol) symbol = f.valueOf(kSymbol);
    } else if (f.is(kMDReqID)) {
      if (!mdReqID) mdReqID = f.valueOf(kMDReqID);
    }
  }
  auto number = [&](int i) { return last[i].data() ? readQuoteNumber(last[i]).value_or(0) : 0; };
  // The strings are made in their places: assigning a view to a string is a call that first
  // checks whether the view overlaps the string's own characters.
  return MarketData{.Symbol = std::string(symbol.value_or(std::string_view())),
                    .Bid = number(0),
                    .Ask = number(1),
                    .BidSize = number(2),
                    .AskSize = number(3),
                    .MDReqID = std::string(mdReqID.value_or(std::string_view())),
                    .SessionID = std::string(sessionID),
                    .Timestamp = receivedAt};
}

void readIncrementalQuotes(const MessageView& msg, std::string_view sessionID, WallTime receivedAt,
                           QuoteSink sink, void* context) {
  // Values in force, carried from one entry to the next within the message: an entry that
  // leaves out a field repeats the previous entry's value.
  std::string_view currentSymbol, currentAction, currentType;
  double price = 0;
  double size = 0;
  for (FieldCursor c = msg.cursor(); c.next();) {
    const Field& f = c.field();
    if (f.is(kSymbol)) {
      currentSymbol = f.valueOf(kSymbol);
    } else if (f.is(kUpdateAction)) {
      currentAction = f.valueOf(kUpdateAction);
    } else if (f.is(kEntryType)) {
      currentType = f.valueOf(kEntryType);
    } else if (f.is(kEntryPx)) {
      if (auto v = readQuoteNumber(f.valueOf(kEntryPx))) price = *v;
    } else if (f.is(kEntrySize)) {
      if (auto v = readQuoteNumber(f.valueOf(kEntrySize))) size = *v;
      // The size closes an entry. Deletes, entries without a price and entries before any
      // symbol give no quote.
      if (currentSymbol.empty() || price <= 0 || is(currentAction, '2')) continue;
      MarketData md{.Symbol = std::string(currentSymbol),
                    .SessionID = std::string(sessionID),
                    .Timestamp = receivedAt};
      if (is(currentType, '0')) {
        md.Bid = price;
        md.BidSize = size;
      } else if (is(currentType, '1')) {
        md.Ask = price;
        md.AskSize = size;
      }
      sink(context, std::move(md));
    }
  }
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
