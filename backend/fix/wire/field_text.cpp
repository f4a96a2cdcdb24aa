/*
 * Stateless helpers that each produce or vet the text of a single field. A value that cannot be
 * written comes back as nullopt, and a refused text as a configuration error naming the first rule
 * it breaks.
 */
#include "wire/field_text.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace fix {

namespace {

constexpr size_t kMaxTextLength = 64;

}  // namespace

std::optional<std::string> formatDecimal(double value) {
  if (!std::isfinite(value) || std::fabs(value) >= 1e12) return std::nullopt;
  // Eight fixed decimals guarantee a point, so the trimming below stops there: 100 becomes
  // "100.00000000", then "100.", then "100".
  std::string text = fmt::format("{:.8f}", value);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  // A tiny negative such as -0.000000001 rounds to "-0.00000000" and trims down to "-0".
  if (text == "-0") text.erase(0, 1);
  return text;
}

int64_t heartBtIntSeconds(std::chrono::milliseconds interval) {
  // 1500 ms gives 2; 0 ms gives 1.
  return std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(interval).count());
}

Error checkFieldText(std::string_view what, std::string_view value, bool required) {
  if (value.empty()) {
    if (required) return Error::format(ErrorCode::kConfiguration, "{} is empty", what);
    return {};
  }
  if (value.size() > kMaxTextLength)
    return Error::format(ErrorCode::kConfiguration, "{} is longer than {} characters", what,
                         kMaxTextLength);
  for (char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f')
      return Error::format(ErrorCode::kConfiguration, "invalid {}: contains a control character",
                           what);
  }
  return {};
}

}  // namespace fix
