/*
 * Makes one subject token byte for byte, so "a.b" and "a_b" both give "a_b".
 */
#include "subject.hpp"

namespace fix::service {

std::string subjectToken(std::string_view raw) {
  if (raw.empty()) return "_";
  std::string out(raw);
  for (char& c : out) {
    // Unsigned, so bytes from 0x80 up (UTF-8) don't compare below 0x20.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f || c == '.' || c == '*' || c == '>' || c == ' ') c = '_';
  }
  return out;
}

}  // namespace fix::service
