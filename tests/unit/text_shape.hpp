// Checks the shape of fixed-layout texts (times, prefixes) in the unit tests. std::regex is
// avoided: g++ 12 warns inside it under the sanitizers, and warnings are errors.
#pragma once

#include <string_view>

namespace fix::test {

// True when `text` has the layout of `shape`, where '9' stands for any decimal digit and every
// other character for itself: hasShape("20240107", "99999999").
inline bool hasShape(std::string_view text, std::string_view shape) {
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == '9' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

inline constexpr std::string_view kSendingTimeShape = "99999999-99:99:99.999";
inline constexpr std::string_view kLogPrefixShape = "9999/99/99 99:99:99 ";

}  // namespace fix::test
