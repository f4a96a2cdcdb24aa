#include "api_query.hpp"

#include <charconv>

namespace ticks {

using fix::Error;
using fix::ErrorCode;

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Digits alone, exactly `n` of them, at text[pos].
bool fixedNumber(std::string_view text, size_t pos, size_t n, int& out) {
  if (pos + n > text.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// Days from 1970-01-01 to a proleptic Gregorian date (H. Hinnant's days_from_civil).
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

std::optional<int64_t> parseIso(std::string_view s) {
  int y, mo, d, h = 0, mi = 0, sec = 0;
  if (!fixedNumber(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !fixedNumber(s, 5, 2, mo) ||
      s[7] != '-' || !fixedNumber(s, 8, 2, d))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, mo)) return std::nullopt;
  size_t pos = 10;
  int64_t fractionUs = 0;
  int64_t offsetMinutes = 0;
  if (pos < s.size()) {
    if (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ') return std::nullopt;
    if (!fixedNumber(s, pos + 1, 2, h) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !fixedNumber(s, pos + 4, 2, mi))
      return std::nullopt;
    pos += 6;
    if (pos < s.size() && s[pos] == ':') {
      if (!fixedNumber(s, pos + 1, 2, sec)) return std::nullopt;
      pos += 3;
      if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int64_t scale = 100000;
        const size_t start = pos;
        for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
          fractionUs += (s[pos] - '0') * scale;
          scale /= 10;
        }
        if (pos == start) return std::nullopt;
      }
    }
    if (h > 23 || mi > 59 || sec > 60) return std::nullopt;
    if (pos < s.size()) {
      if ((s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
        pos = s.size();
      } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!fixedNumber(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !fixedNumber(s, pos + 4, 2, om) || pos + 6 != s.size() || oh > 23 || om > 59)
          return std::nullopt;
        offsetMinutes = (s[pos] == '+' ? 1 : -1) * (oh * 60 + om);
        pos = s.size();
      } else {
        return std::nullopt;
      }
    }
  }
  const int64_t seconds =
      daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offsetMinutes * 60;
  return seconds * 1'000'000 + fractionUs;
}

Error badRequest(std::string message) {
  return Error::make(ErrorCode::kConfiguration, std::move(message));
}

}  // namespace

std::string decodeQueryValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
               hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<int64_t> parseTime(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.find_first_not_of("0123456789") == std::string_view::npos) {
    int64_t ms = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    // Beyond this the microseconds would not fit.
    if (ec != std::errc() || ptr != text.data() + text.size() || ms > INT64_MAX / 1000)
      return std::nullopt;
    return ms * 1000;
  }
  return parseIso(text);
}

fix::Result<TicksRequest> parseTicksRequest(std::string_view target) {
  if (!target.starts_with(kTicksPrefix)) return badRequest("not a ticks request");
  target.remove_prefix(kTicksPrefix.size());
  const size_t q = target.find('?');
  TicksRequest r;
  r.range.limit = kDefaultLimit;
  r.symbol = decodeQueryValue(target.substr(0, q));
  if (!usableSymbol(r.symbol)) return badRequest("symbol must be 1 to 32 of A-Z a-z 0-9 . _ -");
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    const std::string key = decodeQueryValue(pair.substr(0, eq));
    const std::string value =
        eq == std::string_view::npos ? std::string() : decodeQueryValue(pair.substr(eq + 1));
    if (key == "limit") {
      int64_t n = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      const bool whole = !value.empty() && ptr == value.data() + value.size();
      if (ec == std::errc::result_out_of_range && whole && value[0] != '-')
        n = kMaxLimit;
      else if (ec != std::errc() || !whole || n < 1)
        return badRequest("limit must be a whole number from 1");
      r.range.limit = static_cast<int>(std::min<int64_t>(n, kMaxLimit));
    } else if (key == "from" || key == "to") {
      std::optional<int64_t> t = parseTime(value);
      if (!t) return badRequest(key + " must be epoch milliseconds or an ISO-8601 time");
      (key == "from" ? r.range.fromUs : r.range.toUs) = *t;
    } else {
      return badRequest("unknown parameter " + key + ": use limit, from, to");
    }
  }
  if (r.range.fromUs && r.range.toUs && *r.range.fromUs > *r.range.toUs)
    return badRequest("from must not be after to");
  return r;
}

}  // namespace ticks
