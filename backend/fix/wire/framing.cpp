#include "wire/framing.hpp"

#include "wire/peer_text.hpp"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

#include <fmt/chrono.h>

namespace fix {

std::string buildMessage(std::string_view beginString, std::string_view body) {
  std::string msg;
  msg.reserve(beginString.size() + body.size() + 24);
  msg.append("8=").append(beginString).push_back(SOH);
  msg.append("9=").append(std::to_string(body.size())).push_back(SOH);
  msg.append(body);
  char trailer[8];
  std::snprintf(trailer, sizeof trailer, "10=%03d", calculateChecksum(msg));
  msg.append(trailer).push_back(SOH);
  return msg;
}

std::vector<std::string_view> splitFIXMessages(std::string_view data) {
  std::vector<MessageView> pieces;
  splitMessages(data, pieces);
  std::vector<std::string_view> out;
  out.reserve(pieces.size());
  for (const MessageView& piece : pieces) out.push_back(piece.text());
  return out;
}

void appendFIXMessageLogForm(std::string& out, std::string_view msg) {
  const auto* p = reinterpret_cast<const unsigned char*>(msg.data());
  const size_t n = msg.size();
  out.reserve(out.size() + n);
  size_t i = 0;
#if defined(__SSE2__) && defined(__x86_64__)
  // Every inbound message is logged in this form. While the text is printable ASCII, sixteen
  // bytes at a time are copied with each SOH turned into '|'; the first byte above 0x7E or
  // another control byte hands over to the character-by-character loop below.
  {
    const size_t start = out.size();
    out.resize(start + n);
    char* dst = out.data() + start;
    const __m128i soh = _mm_set1_epi8(SOH);
    const __m128i bar = _mm_set1_epi8('|');
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i del = _mm_set1_epi8(0x7F);
    for (; i + 16 <= n; i += 16) {
      __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      __m128i isSoh = _mm_cmpeq_epi8(chunk, soh);
      // Signed, so bytes above 0x7F count as below the space too.
      __m128i special = _mm_or_si128(_mm_andnot_si128(isSoh, _mm_cmplt_epi8(chunk, space)),
                                     _mm_cmpeq_epi8(chunk, del));
      if (_mm_movemask_epi8(special) != 0) break;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                       _mm_or_si128(_mm_andnot_si128(isSoh, chunk), _mm_and_si128(isSoh, bar)));
    }
    out.resize(start + i);
  }
#endif
  while (i < n) {
    // Copy the run of printable ASCII up to the next SOH, control or non-ASCII byte in one go.
    size_t j = i;
    while (j < n && p[j] < 0x80 && !isControlByte(p[j])) ++j;
    out.append(msg.data() + i, j - i);
    i = j;
    if (i >= n) break;
    if (p[i] == 0x01) {
      out.push_back('|');
      ++i;
      continue;
    }
    // A line feed or carriage return written as it is would let the peer start a line of its
    // own in our log.
    if (isControlByte(p[i])) {
      appendEscapedByte(out, p[i]);
      ++i;
      continue;
    }
    size_t len = utf8SequenceLength(p + i, n - i);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(msg.data() + i, len);
      i += len;
    }
  }
}

std::string formatFIXMessage(std::string_view msg) {
  std::string out;
  appendFIXMessageLogForm(out, msg);
  return out;
}

std::string formatSendingTime(WallTime t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch());
  const auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  return fmt::format("{:%Y%m%d-%H:%M:%S}.{:03d}",
                     fmt::gmtime(static_cast<std::time_t>(secs.count())), (ms - secs).count());
}

std::string currentSendingTime() {
  return formatSendingTime(WallClock::now());
}

std::string standardHeader(std::string_view msgType, std::string_view senderCompID,
                           std::string_view targetCompID, int64_t seqNum,
                           std::string_view sendingTime) {
  std::string h;
  h.reserve(64 + senderCompID.size() + targetCompID.size());
  h.append("35=").append(msgType).push_back(SOH);
  h.append("49=").append(senderCompID).push_back(SOH);
  h.append("56=").append(targetCompID).push_back(SOH);
  h.append("34=").append(std::to_string(seqNum)).push_back(SOH);
  h.append("52=").append(sendingTime).push_back(SOH);
  return h;
}

}  // namespace fix
