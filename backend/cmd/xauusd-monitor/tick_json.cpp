// The tick service's JSON, read apart from the HTTP exchange so that it can be fuzzed alone.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "tick_check.hpp"
#include "wire/peer_text.hpp"

namespace monitor {

namespace {

std::string priceOrMarker(const nlohmann::json& tick, const char* key) {
  if (tick.is_object()) {
    auto it = tick.find(key);
    if (it != tick.end() && it->is_number()) return fmt::format("{:.2f}", it->get<double>());
  }
  return std::string(kMissingValue);
}

std::string textOrMarker(const nlohmann::json& tick, const char* key) {
  if (tick.is_object()) {
    auto it = tick.find(key);
    if (it != tick.end() && it->is_string()) return fix::escapePeerText(it->get<std::string>());
  }
  return std::string(kMissingValue);
}

}  // namespace

std::vector<std::string> describeTicks(std::string_view body) {
  // Anything but an array (an object, null, a syntax error) is read as no ticks at all.
  nlohmann::json ticks = nlohmann::json::parse(body, nullptr, false);
  if (!ticks.is_array() || ticks.empty()) return {"   📁 No XAUUSD ticks found in backend storage"};
  const nlohmann::json& latest = ticks.back();
  return {
      fmt::format("   📁 Found {} recent XAUUSD ticks in backend storage", ticks.size()),
      fmt::format("       Latest: Bid={} Ask={} LP={}", priceOrMarker(latest, "bid"),
                  priceOrMarker(latest, "ask"), textOrMarker(latest, "lp")),
  };
}

}  // namespace monitor
