// The tick API's request line read apart from HTTP: /api/v1/ticks/{symbol}?limit=&from=&to=.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fixgw/error.hpp"
#include "tick_store.hpp"

namespace ticks {

inline constexpr std::string_view kTicksPrefix = "/api/v1/ticks/";
inline constexpr int kDefaultLimit = 100;
// A larger limit is cut to this, not refused.
inline constexpr int kMaxLimit = 1000;

struct TicksRequest {
  std::string symbol;
  TickRange range;
};

// `target` is the request target, path and query. Errors are kConfiguration with a message
// for the client ("limit must be a whole number from 1", ...).
fix::Result<TicksRequest> parseTicksRequest(std::string_view target);

// A point in time as the API takes it: epoch milliseconds (digits alone), or ISO-8601 /
// RFC 3339 ("2027-01-02", "2027-01-02T15:04:05", with ".fff" and "Z" or "+01:00" allowed; no
// zone means UTC). Microseconds since the epoch.
std::optional<int64_t> parseTime(std::string_view text);

// %XX and '+' in a query value.
std::string decodeQueryValue(std::string_view text);

}  // namespace ticks
