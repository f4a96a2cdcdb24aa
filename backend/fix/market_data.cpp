// Market data: the MarketDataRequest that subscribes a symbol, and the handlers that turn
// snapshots (W), incremental refreshes (X) and request rejects (Y) into records on the
// quote and reject queues.
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "engine.hpp"
#include "field_values.hpp"
#include "framing.hpp"
#include "log.hpp"

namespace fix {

namespace {

// Calls visit(tag, value) for every field of `msg` in order, header and trailer included,
// with views into `msg`. Tags are compared whole, so 1269 is never taken for 269. Text
// without '=' between two SOHs is not a field and is skipped.
template <typename Visit>
void forEachField(std::string_view msg, Visit&& visit) {
  size_t begin = 0;
  while (begin < msg.size()) {
    size_t end = msg.find(SOH, begin);
    if (end == std::string_view::npos) end = msg.size();
    std::string_view field = msg.substr(begin, end - begin);
    size_t eq = field.find('=');
    if (eq != std::string_view::npos) visit(field.substr(0, eq), field.substr(eq + 1));
    begin = end + 1;
  }
}

// The price or size member of a quote that an entry of type `entryType` sets, or nullptr
// for entry types other than bid (0) and offer (1).
double* quoteSlot(MarketData& md, std::string_view entryType, bool price) {
  if (entryType == "0") return price ? &md.Bid : &md.BidSize;
  if (entryType == "1") return price ? &md.Ask : &md.AskSize;
  return nullptr;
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

// The parse half of the snapshot and incremental handlers, apart from their log line and queue
// so that the inbound benchmark (bench/) times exactly what the handlers run.
//
// Symbol, MDReqID and the four numbers of a snapshot (35=W); `md` comes in with its numbers 0.
void readSnapshotQuote(std::string_view msg, MarketData& md);
// Hands the record of every quote entry of an incremental refresh (35=X) to sink(context, md),
// in message order, each stamped with `sessionID` and `receivedAt`.
using QuoteSink = void (*)(void* context, MarketData&& md);
void readIncrementalQuotes(std::string_view msg, const std::string& sessionID, WallTime receivedAt,
                           QuoteSink sink, void* context);

Result<std::string> Engine::SubscribeMarketData(const std::string& id, const std::string& symbol) {
  LPSession* s = nullptr;
  StreamPtr conn;
  {
    std::shared_lock lock(mu);
    s = find(id);
    if (s == nullptr) return {{}, Error::format("session not found: {}", id)};
    if (s->Status != kLoggedIn) return {{}, Error::format("session not logged in: {}", s->Status)};
    conn = s->runtime->conn;
  }
  if (!conn) return {{}, Error::make("connection not available")};
  // An SOH inside the symbol would end field 55 early and smuggle its remainder into the
  // message as fields of its own.
  if (symbol.find(SOH) != std::string::npos)
    return {{}, Error::make("invalid symbol: contains the SOH field separator")};

  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(WallClock::now().time_since_epoch())
          .count();
  std::string mdReqID = fmt::format("MD_{}_{}", symbol, nanos);

  Outgoing request;
  request.msgType = "V";
  request.ownFields = marketDataRequestFields(mdReqID, symbol);
  request.lockForNumber = true;
  request.store = true;
  // Recorded in the same hold of the gateway lock that takes the number, before the write, so
  // a reject that races the write still finds the entry to remove.
  request.underLock = [this, &mdReqID, &symbol] { mdSubscriptions[mdReqID] = symbol; };
  SendOutcome out = send(*s, conn, std::move(request));
  if (out.err) return {{}, Error::format("failed to send market data request: {}", out.err)};

  logf("[FIX] Sent MarketDataRequest to {}: MDReqID={}, Symbol={}, SeqNum={}", s->Name, mdReqID,
       symbol, out.seqNum);
  return {std::move(mdReqID), {}};
}

void readSnapshotQuote(std::string_view msg, MarketData& md) {
  md.Symbol = extractTag(msg, "55");
  md.MDReqID = extractTag(msg, "262");

  // A price or size counts for the entry type in force; the last entry of a side wins, and
  // an unreadable value zeroes its member rather than keeping an older entry's value.
  std::string_view currentType;
  forEachField(msg, [&](std::string_view tag, std::string_view value) {
    if (tag == "269") {
      currentType = value;
    } else if (tag == "270" || tag == "271") {
      if (double* slot = quoteSlot(md, currentType, tag == "270"))
        *slot = readNumber(value).value_or(0);
    }
  });
}

void readIncrementalQuotes(std::string_view msg, const std::string& sessionID, WallTime receivedAt,
                           QuoteSink sink, void* context) {
  // Values in force, carried from one entry to the next within the message: an entry that
  // leaves out a field repeats the previous entry's value.
  std::string_view currentSymbol, currentAction, currentType;
  double price = 0;
  double size = 0;
  forEachField(msg, [&](std::string_view tag, std::string_view value) {
    if (tag == "55") {
      currentSymbol = value;
    } else if (tag == "279") {
      currentAction = value;
    } else if (tag == "269") {
      currentType = value;
    } else if (tag == "270") {
      if (auto v = readNumber(value)) price = *v;
    } else if (tag == "271") {
      if (auto v = readNumber(value)) size = *v;
      // The size closes an entry. Deletes, entries without a price and entries before any
      // symbol give no quote.
      if (currentSymbol.empty() || price <= 0 || currentAction == "2") return;
      MarketData md;
      md.Symbol = currentSymbol;
      md.SessionID = sessionID;
      md.Timestamp = receivedAt;
      if (double* slot = quoteSlot(md, currentType, true)) *slot = price;
      if (double* slot = quoteSlot(md, currentType, false)) *slot = size;
      sink(context, std::move(md));
    }
  });
}

void Engine::handleMarketDataSnapshot(LPSession& s, std::string_view msg) {
  MarketData md;
  readSnapshotQuote(msg, md);
  md.SessionID = s.ID;
  md.Timestamp = WallClock::now();

  logf("[FIX] MarketData from {}: {} Bid={:.5f} Ask={:.5f}", s.Name, md.Symbol, md.Bid, md.Ask);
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
