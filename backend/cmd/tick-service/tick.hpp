// One stored quote of the tick service and its JSON form, shared by the API, the stream and
// the bus reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ticks {

struct Tick {
  // Given by the service when the tick is stored: 1, 2, 3... per symbol, never reused, so
  // that a client joins its history and the live stream without a gap or a repeat.
  int64_t seq = 0;
  std::string symbol;
  // When the gateway received the quote, microseconds since the Unix epoch (a browser's
  // numbers hold microseconds exactly; nanoseconds they do not).
  int64_t timeUs = 0;
  double bid = 0;
  double ask = 0;
  double bidSize = 0;
  double askSize = 0;
  // The provider session the quote came from.
  std::string lp;
};

// Keys: seq, symbol, time (epoch ms), timeUs, bid, ask, spread, bidSize, askSize, lp.
nlohmann::ordered_json toJson(const Tick& t);

// A symbol the service keeps a folder for: 1 to 32 of A-Z a-z 0-9 . _ - and not only dots.
// A symbol from a peer is used as a folder name, so nothing else is accepted.
bool usableSymbol(std::string_view symbol);

// A market data record of the bus (kind "md": symbol, bid, ask, bidSize, askSize as decimal
// strings, timeNs, session); nullopt with `why` set for anything else. A side of price 0 is
// one the record does not carry (see TopOfBook).
std::optional<Tick> tickFromBusRecord(std::string_view payload, std::string& why);

}  // namespace ticks
