// The back-end tick check: when the watch ended without a quote, ask the trading back end's
// HTTP tick service on this machine what XAUUSD ticks it holds, and print what it says.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace monitor {

using namespace std::chrono_literals;

struct TickCheckOptions {
  // Scheme, host and port of the tick service; the request path is appended.
  std::string baseURL = "http://127.0.0.1:7999";
  // One limit on the whole exchange: connecting, sending, the headers and the body.
  std::chrono::milliseconds timeLimit = 5s;
};

inline constexpr std::string_view kTicksPath = "/api/v1/ticks/XAUUSD?limit=5";
// The most of an answer's body that is read. Five ticks take a few hundred bytes; a service
// that sends more (a stream without end, a huge declared length) is cut off at this size
// instead of being held in memory until the time limit.
inline constexpr size_t kMaxBodyBytes = 1 << 20;
// Printed in the Latest line in place of a "bid", "ask" or "lp" value that is absent or not
// of the expected JSON type, so a malformed tick is visible rather than shown as 0.
inline constexpr std::string_view kMissingValue = "<missing>";

// One GET, a few console lines through the process logger, no result. Never fails: every
// problem ends in one printed line.
void checkTickFiles(const TickCheckOptions& options = {});

// The console lines for the body of a 200 answer, whatever it holds: one line when there are
// no ticks (anything but a non-empty JSON array counts as none), else the count and the latest.
std::vector<std::string> describeTicks(std::string_view body);

}  // namespace monitor
