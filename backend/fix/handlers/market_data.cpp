// Market data: the MarketDataRequest that subscribes a symbol, and the handlers that turn
// snapshots (W), incremental refreshes (X) and request rejects (Y) into records on the
// quote and reject queues.
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "handlers/market_data_parse.hpp"
#include "log.hpp"
#include "session/engine.hpp"
#include "wire/field_values.hpp"
#include "wire/framing.hpp"

namespace fix {

namespace {

// The first four bytes of a field, read as one integer so that a field is recognised by its
// leading text ("269=", "55=") with one comparison. head("269=") is what a field that begins
// with that text gives; bytes beyond the message read as 0, which no leading text holds.
constexpr uint32_t head(char a, char b, char c, char d) {
  auto u = [](char x) { return static_cast<uint32_t>(static_cast<unsigned char>(x)); };
  if constexpr (std::endian::native == std::endian::little)
    return u(a) | u(b) << 8 | u(c) << 16 | u(d) << 24;
  return u(a) << 24 | u(b) << 16 | u(c) << 8 | u(d);
}
constexpr uint32_t head(std::string_view text) {
  return head(text[0], text[1], text[2], text.size() > 3 ? text[3] : '\0');
}
// The first three bytes alone, for a three-byte leading text like "55=".
constexpr uint32_t kFirstThree = head('\xff', '\xff', '\xff', '\0');

struct Field {
  uint32_t head;  // as head() gives it
  const char* begin;
  const char* end;  // the SOH, or the end of the message
  // The value of a field that begins with `prefix` (`prefix` includes the '=').
  std::string_view valueAfter(size_t prefixLength) const {
    return std::string_view(begin + prefixLength, static_cast<size_t>(end - begin) - prefixLength);
  }
};

// Calls visit(field) for every field of `msg` in order, header and trailer included. A field is
// recognised by its exact leading text, tag and '=' (so 1269= is never taken for 269=), which
// head compares at once; what is not a field the handlers know is skipped unexamined.
template <typename Visit>
void forEachField(std::string_view msg, Visit&& visit) {
  const char* p = msg.data();
  const size_t n = msg.size();
  size_t begin = 0;
  auto field = [&](size_t end) {
    uint32_t h;
    if (begin + 4 <= n) {
      std::memcpy(&h, p + begin, 4);
    } else {
      char bytes[4] = {};
      std::memcpy(bytes, p + begin, n - begin);
      h = head(bytes[0], bytes[1], bytes[2], bytes[3]);
    }
    visit(Field{h, p + begin, p + end});
    begin = end + 1;
  };
  size_t block = 0;
#if defined(__SSE2__) && defined(__x86_64__)
  // The SOHs of sixteen bytes at a time, as a bit mask walked from its lowest bit.
  const __m128i soh = _mm_set1_epi8(SOH);
  for (; block + 16 <= n; block += 16) {
    auto ends = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + block)), soh)));
    for (; ends != 0; ends &= ends - 1) field(block + static_cast<size_t>(__builtin_ctz(ends)));
  }
#endif
  for (; block < n; ++block)
    if (p[block] == SOH) field(block);
  if (begin < n) field(n);
}

// Appends `v` as "{:.5f}" formats it (correctly rounded); every snapshot logs two prices, and
// to_chars does it without a format string to interpret.
void appendFixed5(std::string& out, double v) {
  char digits[400];  // the largest double has 309 digits before the point
  const auto end = std::to_chars(digits, digits + sizeof digits, v, std::chars_format::fixed, 5);
  out.append(digits, end.ptr);
}

constexpr uint32_t kSymbol = head("55=");
constexpr uint32_t kMDReqID = head("262=");
constexpr uint32_t kEntryType = head("269=");
constexpr uint32_t kEntryPx = head("270=");
constexpr uint32_t kEntrySize = head("271=");
constexpr uint32_t kUpdateAction = head("279=");

// Entry type and action values are one character in practice; comparing them as such keeps
// the walk free of library calls.
bool is(std::string_view value, char c) {
  return value.size() == 1 && value[0] == c;
}

// readNumber for the plain prices and sizes that make up nearly all quotes: digits with an
// optional decimal point, nothing else, at most 15 digits in all. Such a value is an integer
// below 2^53 divided by a power of ten up to 10^15, both exact doubles, so the one division is
// correctly rounded and equals what readNumber gives. Anything else goes to readNumber.
std::optional<double> readQuoteNumber(std::string_view text) {
  static constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  auto digit = [](char c) { return static_cast<unsigned>(c - '0') < 10; };
  const char* p = text.data();
  const size_t n = text.size();
  uint64_t mantissa = 0;
  size_t i = 0;
  for (; i < n && digit(p[i]); ++i) mantissa = mantissa * 10 + static_cast<uint64_t>(p[i] - '0');
  size_t digits = i;
  size_t fractionDigits = 0;
  if (i < n && p[i] == '.') {
    size_t first = ++i;
    for (; i < n && digit(p[i]); ++i) mantissa = mantissa * 10 + static_cast<uint64_t>(p[i] - '0');
    fractionDigits = i - first;
    digits += fractionDigits;
  }
  if (i != n || digits == 0 || digits > 15) return readNumber(text);
  return static_cast<double>(mantissa) / kPowersOfTen[fractionDigits];
}

std::string marketDataRequestFields(std::string_view mdReqID, std::string_view symbol) {
  std::string f;
  f.reserve(80 + mdReqID.size() + symbol.size());
  f.append("262=").append(mdReqID).push_back(SOH);
  // Snapshot plus updates, full book, full refresh, for the bid and offer sides of one symbol.
  f.append(
      "263=1\x01"
      "264=0\x01"
      "265=0\x01"
      "267=2\x01"
      "269=0\x01"
      "269=1\x01"
      "146=1\x01");
  f.append("55=").append(symbol).push_back(SOH);
  return f;
}

}  // namespace

Result<std::string> Engine::SubscribeMarketData(const std::string& id, const std::string& symbol) {
  LPSession* s = nullptr;
  StreamPtr conn;
  {
    std::shared_lock lock(mu);
    s = find(id);
    if (s == nullptr) return Error::format(ErrorCode::kConfiguration, "session not found: {}", id);
    if (s->Status != kLoggedIn)
      return Error::format(ErrorCode::kState, "session not logged in: {}", s->Status);
    conn = s->runtime->conn;
  }
  if (!conn) return Error::make(ErrorCode::kClosed, "connection not available");
  // An SOH inside the symbol would end field 55 early and smuggle its remainder into the
  // message as fields of its own.
  if (symbol.find(SOH) != std::string::npos)
    return Error::make(ErrorCode::kConfiguration,
                       "invalid symbol: contains the SOH field separator");

  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(WallClock::now().time_since_epoch())
          .count();
  std::string mdReqID = fmt::format("MD_{}_{}", symbol, nanos);

  Outgoing request;
  request.msgType = "V";
  request.ownFields = marketDataRequestFields(mdReqID, symbol);
  request.lockForNumber = true;
  // Recorded in the same hold of the gateway lock that takes the number, before the write, so
  // a reject that races the write still finds the entry to remove.
  request.underLock = [this, &mdReqID, &symbol] { mdSubscriptions[mdReqID] = symbol; };
  SendOutcome out = send(*s, conn, std::move(request));
  if (out.err) return Error::wrap(out.err, "failed to send market data request: {}", out.err);

  logf("[FIX] Sent MarketDataRequest to {}: MDReqID={}, Symbol={}, SeqNum={}", s->Name, mdReqID,
       symbol, out.seqNum);
  return mdReqID;
}

void readSnapshotQuote(std::string_view msg, MarketData& md) {
  // Symbol and MDReqID are the first fields with those tags, as the field lookup finds them;
  // the walk meets them anyway.
  std::optional<std::string_view> symbol, mdReqID;
  // A price or size counts for the entry type in force; the last entry of a side wins, and
  // an unreadable value zeroes its member rather than keeping an older entry's value. So only
  // the last value of each member is read as a number, once the walk is over.
  std::string_view currentType;
  std::optional<std::string_view> last[4];  // Bid, Ask, BidSize, AskSize
  forEachField(msg, [&](const Field& f) {
    if ((f.head & kFirstThree) == kSymbol) {
      if (!symbol) symbol = f.valueAfter(3);
    } else if (f.head == kMDReqID) {
      if (!mdReqID) mdReqID = f.valueAfter(4);
    } else if (f.head == kEntryType) {
      currentType = f.valueAfter(4);
    } else if (f.head == kEntryPx || f.head == kEntrySize) {
      const int side = is(currentType, '0') ? 0 : is(currentType, '1') ? 1 : -1;
      if (side >= 0) last[(f.head == kEntrySize ? 2 : 0) + side] = f.valueAfter(4);
    }
  });
  md.Symbol = symbol.value_or(std::string_view());
  md.MDReqID = mdReqID.value_or(std::string_view());
  double* members[4] = {&md.Bid, &md.Ask, &md.BidSize, &md.AskSize};
  for (int i = 0; i < 4; ++i)
    if (last[i]) *members[i] = readQuoteNumber(*last[i]).value_or(0);
}

void readIncrementalQuotes(std::string_view msg, const std::string& sessionID, WallTime receivedAt,
                           QuoteSink sink, void* context) {
  // Values in force, carried from one entry to the next within the message: an entry that
  // leaves out a field repeats the previous entry's value.
  std::string_view currentSymbol, currentAction, currentType;
  double price = 0;
  double size = 0;
  forEachField(msg, [&](const Field& f) {
    if ((f.head & kFirstThree) == kSymbol) {
      currentSymbol = f.valueAfter(3);
    } else if (f.head == kUpdateAction) {
      currentAction = f.valueAfter(4);
    } else if (f.head == kEntryType) {
      currentType = f.valueAfter(4);
    } else if (f.head == kEntryPx) {
      if (auto v = readQuoteNumber(f.valueAfter(4))) price = *v;
    } else if (f.head == kEntrySize) {
      if (auto v = readQuoteNumber(f.valueAfter(4))) size = *v;
      // The size closes an entry. Deletes, entries without a price and entries before any
      // symbol give no quote.
      if (currentSymbol.empty() || price <= 0 || is(currentAction, '2')) return;
      MarketData md;
      md.Symbol = currentSymbol;
      md.SessionID = sessionID;
      md.Timestamp = receivedAt;
      if (is(currentType, '0')) {
        md.Bid = price;
        md.BidSize = size;
      } else if (is(currentType, '1')) {
        md.Ask = price;
        md.AskSize = size;
      }
      sink(context, std::move(md));
    }
  });
}

void Engine::handleMarketDataSnapshot(LPSession& s, std::string_view msg) {
  MarketData md;
  readSnapshotQuote(msg, md);
  md.SessionID = s.ID;
  md.Timestamp = WallClock::now();

  {
    Logger::Line line;
    std::string& text = line.text();
    text.append("[FIX] MarketData from ").append(s.Name).append(": ").append(md.Symbol);
    text.append(" Bid=");
    appendFixed5(text, md.Bid);
    text.append(" Ask=");
    appendFixed5(text, md.Ask);
  }
  if (!marketData.tryPut(std::move(md)))
    logf("[FIX] MarketData channel full, dropping quote for {}", extractTag(msg, "55"));
}

void Engine::handleMarketDataIncremental(LPSession& s, std::string_view msg) {
  // Refreshes come in bursts; a full queue loses them silently rather than flooding the log.
  readIncrementalQuotes(
      msg, s.ID, WallClock::now(),
      [](void* queue, MarketData&& md) {
        static_cast<BoundedQueue<MarketData>*>(queue)->tryPut(std::move(md));
      },
      &marketData);
}

void Engine::handleMarketDataReject(LPSession& s, std::string_view msg) {
  const std::string_view mdReqID = extractTag(msg, "262");
  const std::string_view reason = extractTag(msg, "281");
  const std::string_view text = extractTag(msg, "58");
  logf("[FIX] MarketDataReject from {}: MDReqID={}, Reason={}, Text={}", s.Name, mdReqID, reason,
       text);

  MarketDataReject rejected;
  rejected.MDReqID = mdReqID;
  {
    std::unique_lock lock(mu);
    mdSubscriptions.erase(rejected.MDReqID);
  }
  rejected.Reason = reason;
  rejected.Text = text;
  rejected.SessionID = s.ID;
  mdRejects.tryPut(std::move(rejected));
}

}  // namespace fix
