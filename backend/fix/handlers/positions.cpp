// Position reports (AP), which become Position records, and acknowledgements of position
// requests (AO), which are only logged.
#include "session/engine.hpp"
#include "wire/field_values.hpp"
#include "wire/framing.hpp"
#include "log.hpp"

namespace fix {

void Engine::handlePositionReport(LPSession& s, std::string_view msg) {
  const WallTime receivedAt = WallClock::now();
  const std::string_view posReqID = extractTag(msg, "710");
  const std::string_view symbol = extractTag(msg, "55");

  if (extractTag(msg, "728") == "2") {
    logf("[FIX] PositionReport from {}: No positions found (PosReqID={})", s.Name, posReqID);
    return;
  }

  Position position;
  position.Symbol = symbol;
  position.PosReqID = posReqID;
  position.SessionID = s.ID;
  position.Account = extractTag(msg, "1");
  position.Timestamp = receivedAt;
  position.TimestampMs = unixMillis(receivedAt);

  // The side is that of the first non-zero quantity, long before short; no net position is
  // formed. "Non-zero" is a text test: 704=0.0 counts as a long position of 0.
  const std::string_view longQty = extractTag(msg, "704");
  const std::string_view shortQty = extractTag(msg, "705");
  if (!longQty.empty() && longQty != "0") {
    position.Side = "BUY";
    position.Volume = readNumber(longQty).value_or(0);
  } else if (!shortQty.empty() && shortQty != "0") {
    position.Side = "SELL";
    position.Volume = readNumber(shortQty).value_or(0);
  }
  position.EntryPrice = readNumber(extractTag(msg, "730")).value_or(0);

  logf("[FIX] PositionReport from {}: {} {} {:.2f} @ {:.5f} (PosReqID={})", s.Name, position.Side,
       symbol, position.Volume, position.EntryPrice, posReqID);
  if (!positions.tryPut(std::move(position)))
    logf("[FIX] Position channel full, dropping position for {}", symbol);
}

void Engine::handleRequestForPositionsAck(LPSession& s, std::string_view msg) {
  const std::string_view posReqID = extractTag(msg, "710");
  const std::string_view result = extractTag(msg, "728");
  const std::string_view status = extractTag(msg, "729");
  const std::string_view text = extractTag(msg, "58");
  logf(
      "[FIX] RequestForPositionsAck from {}: PosReqID={}, Result={}, Status={}, "
      "TotalReports={}, Text={}",
      s.Name, posReqID, result, status, extractTag(msg, "727"), text);

  if (result == "2") {
    logf("[FIX] No positions found for PosReqID={}", posReqID);
  } else if (result == "1" || status == "2") {
    logf("[FIX] Position request rejected: {}", text);
  }
}

}  // namespace fix
