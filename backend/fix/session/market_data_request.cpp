// The MarketDataRequest (35=V) that subscribes a symbol. Its rejects come back as records from
// the market data handlers.
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "log.hpp"
#include "session/engine.hpp"
#include "wire/framing.hpp"

namespace fix {

namespace {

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

}  // namespace fix
