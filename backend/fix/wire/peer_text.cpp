/*
 * Turns bytes of any content into text that stays on one line. appendPeerText copies runs of
 * printable ASCII whole, then decides byte by byte: utf8SequenceLength says how much can be copied
 * unchanged, and what fails is escaped or replaced. findControlByte only searches, testing for the
 * same control bytes. Nothing is kept between calls.
 */
#include "wire/peer_text.hpp"

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace fix {

// Reads p[0] unconditionally, so `avail` must be at least 1. A sequence cut short by the end of
// the text gives 0.
size_t utf8SequenceLength(const unsigned char* p, size_t avail) {
  unsigned char c = p[0];
  auto cont = [&](size_t i) { return i < avail && (p[i] & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  // 0x80 to 0xC1 match no branch and give 0: continuation bytes, and leads that could only form
  // overlong pairs.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 2) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
    if (p[1] < lo || p[1] > hi) return 0;
    return cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 2) return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    if (p[1] < lo || p[1] > hi) return 0;
    return cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

size_t findControlByte(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
#if defined(__SSE2__) && defined(__x86_64__)
  const __m128i below = _mm_set1_epi8(0x1F);
  const __m128i del = _mm_set1_epi8(0x7F);
  for (; i + 16 <= n; i += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Unsigned: a byte is at most 0x1F exactly when max(byte, 0x1F) is 0x1F.
    const __m128i control =
        _mm_or_si128(_mm_cmpeq_epi8(_mm_max_epu8(chunk, below), below), _mm_cmpeq_epi8(chunk, del));
    // Bit k stands for byte i + k, so the lowest set bit is the first control byte.
    if (const int mask = _mm_movemask_epi8(control); mask != 0)
      return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < n; ++i)
    if (isControlByte(p[i])) return i;
  return std::string_view::npos;
}

void appendEscapedByte(std::string& out, unsigned char c) {
  switch (c) {
    case '\r':
      out.append("\\r");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\t':
      out.append("\\t");
      return;
    default: {
      static constexpr char kHex[] = "0123456789ABCDEF";
      // No terminator, so sizeof is exactly the four characters appended: 0x05 gives \x05.
      const char escaped[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escaped, sizeof escaped);
    }
  }
}

void appendPeerText(std::string& out, std::string_view text, InvalidUtf8 invalid) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  out.reserve(out.size() + n);
  size_t i = 0;
  while (i < n) {
    size_t j = i;
    while (j < n && p[j] < 0x80 && !isControlByte(p[j])) ++j;
    out.append(text.data() + i, j - i);
    i = j;
    if (i >= n) break;
    const bool control = isControlByte(p[i]);
    // Control bytes are tested first because utf8SequenceLength returns 1 for them, which would
    // copy a line feed raw.
    const size_t len = control ? 0 : utf8SequenceLength(p + i, n - i);
    if (len == 0) {
      if (!control && invalid == InvalidUtf8::kReplace) {
        out.append("\xEF\xBF\xBD");  // U+FFFD
      } else {
        appendEscapedByte(out, p[i]);
      }
      // Only one byte is consumed, so the next is judged afresh: E2 82 41 becomes \xE2\x82A when
      // escaping.
      ++i;
    } else {
      out.append(text.data() + i, len);
      i += len;
    }
  }
}

std::string escapePeerText(std::string_view text, InvalidUtf8 invalid) {
  std::string out;
  appendPeerText(out, text, invalid);
  return out;
}

}  // namespace fix
