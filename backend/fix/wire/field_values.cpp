#include "wire/field_values.hpp"

#include <charconv>
#include <chrono>
#include <limits>
#include <system_error>

namespace fix {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The power of ten of the leading significant digit of `mantissa` (digits with an optional
// point) scaled by `exponent`. Tells which end of the double range an out-of-range value
// left: positive means too large, otherwise too small.
int64_t decimalMagnitude(std::string_view mantissa, int64_t exponent) {
  size_t point = mantissa.find('.');
  if (point == std::string_view::npos) point = mantissa.size();
  for (size_t i = 0; i < mantissa.size(); ++i) {
    char c = mantissa[i];
    if (c == '.' || c == '0') continue;
    int64_t position =
        i < point ? static_cast<int64_t>(point - i) - 1 : -static_cast<int64_t>(i - point);
    return position + exponent;
  }
  return std::numeric_limits<int64_t>::min();  // all zeros
}

}  // namespace

std::optional<double> readNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;

  // from_chars takes '-' but not '+': start the converted span after a '+'.
  size_t spanBegin = i;
  const bool negative = i < text.size() && text[i] == '-';
  if (i < text.size() && (text[i] == '+' || negative)) {
    if (!negative) spanBegin = i + 1;
    ++i;
  }
  const size_t mantissaBegin = i;
  size_t digits = 0;
  while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  const size_t mantissaEnd = i;

  // The exponent belongs to the number only when at least one digit follows e/E and its sign.
  int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    bool negativeExponent = false;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) negativeExponent = text[j++] == '-';
    if (j < text.size() && isDigit(text[j])) {
      // Saturates: only the side of the range matters for exponents this large.
      for (; j < text.size() && isDigit(text[j]); ++j)
        if (exponent < 1'000'000) exponent = exponent * 10 + (text[j] - '0');
      if (negativeExponent) exponent = -exponent;
      i = j;
    }
  }

  // The span is checked above to be a plain decimal number, so from_chars sees neither inf,
  // nan nor hex, and it reads exactly that span.
  double value = 0;
  auto [end, ec] =
      std::from_chars(text.data() + spanBegin, text.data() + i, value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    std::string_view mantissa = text.substr(mantissaBegin, mantissaEnd - mantissaBegin);
    if (decimalMagnitude(mantissa, exponent) > 0) return std::nullopt;
    return negative ? -0.0 : 0.0;
  }
  if (ec != std::errc() || end != text.data() + i) return std::nullopt;
  return value;
}

std::optional<WallTime> parseTransactTime(std::string_view text) {
  // YYYYMMDD-HH:MM:SS is 17 characters; a fraction may follow.
  constexpr size_t kBaseLength = 17;
  if (text.size() < kBaseLength) return std::nullopt;
  auto number = [&](size_t at, size_t width) -> std::optional<int> {
    int v = 0;
    for (size_t k = at; k < at + width; ++k) {
      if (!isDigit(text[k])) return std::nullopt;
      v = v * 10 + (text[k] - '0');
    }
    return v;
  };
  if (text[8] != '-' || text[11] != ':' || text[14] != ':') return std::nullopt;
  auto year = number(0, 4), month = number(4, 2), day = number(6, 2);
  auto hour = number(9, 2), minute = number(12, 2), second = number(15, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

  using namespace std::chrono;
  const year_month_day date{std::chrono::year{*year},
                            std::chrono::month{static_cast<unsigned>(*month)},
                            std::chrono::day{static_cast<unsigned>(*day)}};
  if (!date.ok()) return std::nullopt;

  int64_t nanos = 0;
  std::string_view fraction = text.substr(kBaseLength);
  if (!fraction.empty()) {
    if ((fraction[0] != '.' && fraction[0] != ',') || fraction.size() < 2) return std::nullopt;
    int64_t scale = 100'000'000;
    for (size_t k = 1; k < fraction.size(); ++k) {
      if (!isDigit(fraction[k])) return std::nullopt;
      nanos += (fraction[k] - '0') * scale;
      scale /= 10;
    }
  }

  // Years outside roughly 1678-2262 do not fit the clock's nanosecond count.
  const int64_t secondsSinceEpoch =
      static_cast<int64_t>(sys_days{date}.time_since_epoch().count()) * 86400 + *hour * 3600 +
      *minute * 60 + *second;
  constexpr int64_t kMaxSeconds = duration_cast<seconds>(WallTime::duration::max()).count() - 1;
  constexpr int64_t kMinSeconds = duration_cast<seconds>(WallTime::duration::min()).count() + 1;
  if (secondsSinceEpoch > kMaxSeconds || secondsSinceEpoch < kMinSeconds) return std::nullopt;

  return WallTime{
      duration_cast<WallTime::duration>(seconds{secondsSinceEpoch} + nanoseconds{nanos})};
}

int64_t unixMillis(WallTime t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace fix
