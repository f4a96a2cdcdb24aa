/*
 * Converts quotes between JSON and Tick: tickFromBusRecord checks and reads a bus record, and
 * toJson writes a tick out. A record is refused at its first missing or malformed required field,
 * with the reason in `why`. The tick it returns still has seq 0, since numbering belongs to
 * storage. usableSymbol is also the check that the settings and TickHub apply to symbols.
 */
#include "tick.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace ticks {

nlohmann::ordered_json toJson(const Tick& t) {
  // Ordered keys: the answer reads the same way every time.
  nlohmann::ordered_json j;
  j["seq"] = t.seq;
  j["symbol"] = t.symbol;
  // Whole milliseconds, cut rather than rounded: timeUs 1700000000123456 gives 1700000000123.
  j["time"] = t.timeUs / 1000;
  j["timeUs"] = t.timeUs;
  j["bid"] = t.bid;
  j["ask"] = t.ask;
  // Rounded: the difference of two binary prices carries noise in its last digits.
  j["spread"] = std::round((t.ask - t.bid) * 1e8) / 1e8;
  j["bidSize"] = t.bidSize;
  j["askSize"] = t.askSize;
  j["lp"] = t.lp;
  return j;
}

bool usableSymbol(std::string_view symbol) {
  if (symbol.empty() || symbol.size() > 32) return false;
  const bool allowed = std::all_of(symbol.begin(), symbol.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
  // "." and ".." pass the character test but name the folder itself and its parent; "EUR.USD" is
  // accepted.
  return allowed && symbol.find_first_not_of('.') != std::string_view::npos;
}

namespace {

// A decimal of the bus: a JSON string holding the number's text (a plain number is taken too).
bool readDecimal(const nlohmann::json& record, const char* key, double& out, std::string& why) {
  auto it = record.find(key);
  if (it == record.end()) {
    why = std::string("no ") + key;
    return false;
  }
  if (it->is_number()) {
    out = it->get<double>();
    return true;
  }
  if (!it->is_string()) {
    why = std::string(key) + " is not a decimal";
    return false;
  }
  const std::string& text = it->get_ref<const std::string&>();
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  // The number must fill the text: "1.25x" stops at the x and is refused, as is an empty string.
  if (ec != std::errc() || ptr != end) {
    why = std::string(key) + " is not a decimal";
    return false;
  }
  return true;
}

}  // namespace

std::optional<Tick> tickFromBusRecord(std::string_view payload, std::string& why) {
  // With exceptions turned off, malformed text yields a discarded value, which is not an object,
  // so the next test covers it too.
  nlohmann::json record = nlohmann::json::parse(payload, nullptr, false);
  if (!record.is_object()) {
    why = "not a JSON object";
    return std::nullopt;
  }
  auto kind = record.find("kind");
  if (kind == record.end() || *kind != "md") {
    why = "not a market data record";
    return std::nullopt;
  }
  Tick t;
  auto symbol = record.find("symbol");
  if (symbol == record.end() || !symbol->is_string()) {
    why = "no symbol";
    return std::nullopt;
  }
  t.symbol = symbol->get<std::string>();
  if (!usableSymbol(t.symbol)) {
    why = "unusable symbol";
    return std::nullopt;
  }
  if (!readDecimal(record, "bid", t.bid, why) || !readDecimal(record, "ask", t.ask, why))
    return std::nullopt;
  // Sizes may be absent from a side-only quote.
  std::string ignored;
  // A size that cannot be read does not reject the quote, and its reason goes to `ignored` to keep
  // `why` for real refusals.
  if (record.contains("bidSize")) readDecimal(record, "bidSize", t.bidSize, ignored);
  if (record.contains("askSize")) readDecimal(record, "askSize", t.askSize, ignored);
  auto time = record.find("timeNs");
  if (time == record.end() || !time->is_number_integer()) {
    why = "no timeNs";
    return std::nullopt;
  }
  // Nanoseconds to microseconds, cut: 1700000000123456789 becomes 1700000000123456.
  t.timeUs = time->get<int64_t>() / 1000;
  auto session = record.find("session");
  if (session != record.end() && session->is_string()) t.lp = session->get<std::string>();
  return t;
}

}  // namespace ticks
