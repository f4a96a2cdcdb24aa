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

namespace fix {

namespace {

constexpr std::string_view kStartMarker = "8=FIX";
constexpr std::string_view kChecksumField =
    "\x01"
    "10=";

// First position p >= from with text[p] == SOH and text[p + 1] == next, or npos: where a field
// whose tag begins with `next` may start. Every inbound message is searched this way several
// times (the lookups, the CheckSum field), so sixteen positions are tried at once where the
// processor allows.
size_t findSohFollowedBy(std::string_view text, size_t from, char next) {
  const char* p = text.data();
  const size_t n = text.size();
  size_t i = from;
#if defined(__SSE2__) && defined(__x86_64__)
  const __m128i soh = _mm_set1_epi8(SOH);
  const __m128i want = _mm_set1_epi8(next);
  // Both 16-byte loads stay inside the text: i + 16 < n.
  for (; i + 16 < n; i += 16) {
    __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
    auto hits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, soh), _mm_cmpeq_epi8(after, want))));
    if (hits != 0) return i + static_cast<size_t>(__builtin_ctz(hits));
  }
#endif
  for (; i + 1 < n; ++i)
    if (p[i] == SOH && p[i + 1] == next) return i;
  return std::string_view::npos;
}

// Position of the first SOH at or after `from`, or npos. Values are short, so a library call
// costs more than the search; sixteen bytes are looked at once where the processor allows.
size_t findSoh(std::string_view text, size_t from) {
  const char* p = text.data();
  const size_t n = text.size();
  size_t i = from;
#if defined(__SSE2__) && defined(__x86_64__)
  const __m128i soh = _mm_set1_epi8(SOH);
  for (; i + 16 <= n; i += 16) {
    auto hits = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), soh)));
    if (hits != 0) return i + static_cast<size_t>(__builtin_ctz(hits));
  }
#endif
  for (; i < n; ++i)
    if (p[i] == SOH) return i;
  return std::string_view::npos;
}

// Position of the last "10=" in `text` (anywhere, as rfind finds it), or npos. The CheckSum
// field ends every message, so a backward scan finds it within a few bytes.
size_t lastChecksumTag(std::string_view text) {
  const char* p = text.data();
  for (size_t i = text.size(); i >= 3; --i)
    if (p[i - 1] == '=' && p[i - 2] == '0' && p[i - 3] == '1') return i - 3;
  return std::string_view::npos;
}

// Position of the first "<SOH>10=" at or after `from`, or npos. On the same pass it learns
// the byte sum of text[from, that position] (the SOH included) and the first SOH followed by
// '1' at or after `from`, which the split hands to the CheckSum check (`sum` means nothing
// when npos is returned).
size_t scanToChecksumField(std::string_view text, size_t from, uint64_t& sum, size_t& firstSohOne) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  auto isChecksumField = [&](size_t at) {
    return at + kChecksumField.size() <= n && p[at + 2] == '0' && p[at + 3] == '=';
  };
  sum = 0;
  firstSohOne = std::string_view::npos;
  size_t i = from;
#if defined(__SSE2__) && defined(__x86_64__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i soh = _mm_set1_epi8(SOH);
  const __m128i one = _mm_set1_epi8('1');
  __m128i acc = zero;
  auto accumulated = [&] {
    return static_cast<uint64_t>(_mm_cvtsi128_si64(acc)) +
           static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
  };
  for (; i + 16 < n; i += 16) {  // both loads stay inside the text
    __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
    auto hits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, soh), _mm_cmpeq_epi8(after, one))));
    for (; hits != 0; hits &= hits - 1) {
      const size_t at = i + static_cast<size_t>(__builtin_ctz(hits));
      if (firstSohOne == std::string_view::npos) firstSohOne = at;
      if (!isChecksumField(at)) continue;
      sum = accumulated();
      for (size_t k = i; k <= at; ++k) sum += p[k];
      return at;
    }
    acc = _mm_add_epi64(acc, _mm_sad_epu8(here, zero));
  }
  sum = accumulated();
#endif
  for (; i + 1 < n; ++i) {
    sum += p[i];
    if (p[i] != SOH || p[i + 1] != '1') continue;
    if (firstSohOne == std::string_view::npos) firstSohOne = i;
    if (isChecksumField(i)) return i;
  }
  return std::string_view::npos;
}

// Position where field `tag` begins (tag text followed by '=', at 0 or right after an SOH) at
// or after `from`, or npos.
size_t findField(std::string_view msg, std::string_view tag, size_t from = 0) {
  const size_t need = tag.size() + 1;
  auto fieldAt = [&](size_t pos) {
    if (pos + need > msg.size() || msg[pos + tag.size()] != '=') return false;
    // Tags are a few characters: compared in place, not through a library call.
    for (size_t i = 0; i < tag.size(); ++i)
      if (msg[pos + i] != tag[i]) return false;
    return true;
  };
  if (tag.empty()) return std::string_view::npos;
  if (from == 0 && fieldAt(0)) return 0;
  // Every later field starts right after an SOH.
  size_t soh = from == 0 ? 0 : from - 1;
  while ((soh = findSohFollowedBy(msg, soh, tag[0])) != std::string_view::npos) {
    if (fieldAt(soh + 1)) return soh + 1;
    ++soh;
  }
  return std::string_view::npos;
}

}  // namespace

int calculateChecksum(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  uint64_t sum = 0;
  size_t i = 0;
#if defined(__SSE2__) && defined(__x86_64__)
  // Sums of absolute differences against zero add sixteen bytes at a time.
  const __m128i zero = _mm_setzero_si128();
  __m128i acc = zero;
  for (; i + 16 <= n; i += 16)
    acc = _mm_add_epi64(
        acc, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), zero));
  sum = static_cast<uint64_t>(_mm_cvtsi128_si64(acc)) +
        static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
#endif
  for (; i < n; ++i) sum += p[i];
  return static_cast<int>(sum % 256);
}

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

std::string_view extractTag(std::string_view msg, std::string_view tag) {
  size_t pos = findField(msg, tag);
  if (pos == std::string_view::npos) return {};
  size_t begin = pos + tag.size() + 1;
  size_t end = findSoh(msg, begin);
  if (end == std::string_view::npos) end = msg.size();
  return msg.substr(begin, end - begin);
}

bool containsTag(std::string_view msg, std::string_view tag, std::string_view value) {
  size_t from = 0;
  for (;;) {
    size_t pos = findField(msg, tag, from);
    if (pos == std::string_view::npos) return false;
    size_t begin = pos + tag.size() + 1;
    if (msg.size() > begin + value.size() && msg.substr(begin, value.size()) == value &&
        msg[begin + value.size()] == SOH)
      return true;
    from = pos + 1;
  }
}

std::optional<int64_t> parseDecimalInt(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (magnitude > (std::numeric_limits<uint64_t>::max() - 9) / 10) return std::nullopt;
    magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
  }
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (magnitude > limit) return std::nullopt;
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

namespace {

// calculateChecksum of text[0, end), and, from the same pass, the first i < end with text[i] ==
// SOH and text[i + 1] == '1' (npos when there is none): where a field with a tag that begins
// with 1 could start. text[end] must exist.
int checksumAndFirstSohOne(std::string_view text, size_t end, size_t& firstSohOne) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  firstSohOne = std::string_view::npos;
  uint64_t sum = 0;
  size_t i = 0;
#if defined(__SSE2__) && defined(__x86_64__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i soh = _mm_set1_epi8(SOH);
  const __m128i one = _mm_set1_epi8('1');
  __m128i acc = zero;
  for (; i + 16 <= end; i += 16) {  // the second load ends at text[i + 16], at most text[end]
    __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    acc = _mm_add_epi64(acc, _mm_sad_epu8(here, zero));
    if (firstSohOne == std::string_view::npos) {
      __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
      auto hits = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, soh), _mm_cmpeq_epi8(after, one))));
      if (hits != 0) firstSohOne = i + static_cast<size_t>(__builtin_ctz(hits));
    }
  }
  sum = static_cast<uint64_t>(_mm_cvtsi128_si64(acc)) +
        static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
#endif
  for (; i < end; ++i) {
    sum += p[i];
    if (firstSohOne == std::string_view::npos && p[i] == SOH && p[i + 1] == '1') firstSohOne = i;
  }
  return static_cast<int>(sum % 256);
}

}  // namespace

Error validateChecksum(std::string_view msg, const FrameFacts* facts) {
  size_t pos = lastChecksumTag(msg);
  if (pos == std::string_view::npos)
    return Error::make(ErrorCode::kProtocol, "checksum tag (10) not found");
  // The declared value is that of the first field with tag 10. In a well-formed message that
  // is the field at `pos`, the last "10=", and the pass that sums the bytes before it shows
  // whether any field with a tag beginning with 1 starts earlier; only then is it looked up.
  // The split has made that pass already when it ended the message at this same field.
  size_t firstSohOne = 0;
  int calculated = 0;
  if (facts != nullptr && facts->checksumTag == pos) {
    firstSohOne = facts->firstSohOne;
    calculated = facts->byteSum;
  } else {
    calculated = checksumAndFirstSohOne(msg, pos, firstSohOne);
  }
  const bool checksumFieldFirst =
      pos == 0 || (msg[pos - 1] == SOH && firstSohOne == pos - 1 && msg.substr(0, 3) != "10=");
  std::string_view declared;
  if (checksumFieldFirst) {
    size_t end = findSoh(msg, pos + 3);
    declared = msg.substr(pos + 3, end == std::string_view::npos ? end : end - pos - 3);
  } else {
    declared = extractTag(msg, "10");
  }
  if (declared.size() != 3)
    return Error::format(ErrorCode::kProtocol, "invalid checksum format: {}", declared);
  auto value = parseDecimalInt(declared);
  if (!value) return Error::format(ErrorCode::kProtocol, "invalid checksum value: {}", declared);
  if (*value != calculated)
    return Error::format(ErrorCode::kProtocol,
                         "checksum mismatch: declared={:03d}, calculated={:03d}", *value,
                         calculated);
  return {};
}

Error validateBodyLength(std::string_view msg) {
  std::string_view declaredText = extractTag(msg, "9");
  if (declaredText.empty())
    return Error::make(ErrorCode::kProtocol, "body length tag (9) not found");
  auto declared = parseDecimalInt(declaredText);
  if (!declared)
    return Error::format(ErrorCode::kProtocol, "invalid body length value: {}", declaredText);
  // The field text "9=<value>|" as it stands; its first occurrence ends the prefix.
  size_t start = std::string_view::npos;
  for (size_t from = 0; (from = msg.find("9=", from)) != std::string_view::npos; ++from) {
    std::string_view rest = msg.substr(from + 2);
    if (rest.size() > declaredText.size() && rest.substr(0, declaredText.size()) == declaredText &&
        rest[declaredText.size()] == SOH) {
      start = from + 2 + declaredText.size() + 1;
      break;
    }
  }
  if (start == std::string_view::npos)
    return Error::make(ErrorCode::kProtocol, "could not find body start");
  size_t checksumPos = lastChecksumTag(msg);
  if (checksumPos == std::string_view::npos)
    return Error::make(ErrorCode::kProtocol, "checksum tag not found for body length calculation");
  int64_t actual = static_cast<int64_t>(checksumPos) - static_cast<int64_t>(start);
  if (actual != *declared)
    return Error::format(ErrorCode::kProtocol, "body length mismatch: declared={}, actual={}",
                         *declared, actual);
  return {};
}

Error validateMessage(std::string_view msg, const FrameFacts* facts) {
  if (Error e = validateChecksum(msg, facts))
    return Error::wrap(e, "checksum validation failed: {}", e);
  if (Error e = validateBodyLength(msg))
    return Error::wrap(e, "body length validation failed: {}", e);
  return {};
}

namespace {

// The split behind both forms of splitFIXMessages: hands each piece, with what was learnt of
// it, to emit(piece, facts) in order.
template <typename Emit>
void splitPieces(std::string_view data, Emit&& emit) {
  size_t scan = 0;
  while (true) {
    size_t start = data.find(kStartMarker, scan);
    if (start == std::string_view::npos) {
      if (scan < data.size()) emit(data.substr(scan), FrameFacts{});
      return;
    }
    uint64_t sum = 0;
    size_t firstSohOne = 0;
    size_t checksum = scanToChecksumField(data, start, sum, firstSohOne);
    if (checksum == std::string_view::npos) {
      emit(data.substr(start), FrameFacts{});
      return;
    }
    size_t end = findSoh(data, checksum + kChecksumField.size());
    if (end == std::string_view::npos) {
      emit(data.substr(start), FrameFacts{});
      return;
    }
    emit(data.substr(start, end + 1 - start), FrameFacts{.checksumTag = checksum + 1 - start,
                                                         .firstSohOne = firstSohOne - start,
                                                         .byteSum = static_cast<int>(sum % 256)});
    scan = end + 1;
  }
}

}  // namespace

void splitFIXMessages(std::string_view data, std::vector<FramedPiece>& out) {
  out.clear();
  splitPieces(data, [&](std::string_view piece, const FrameFacts& facts) {
    out.push_back({piece, facts});
  });
}

void splitFIXMessages(std::string_view data, std::vector<std::string_view>& out) {
  out.clear();
  splitPieces(data, [&](std::string_view piece, const FrameFacts&) { out.push_back(piece); });
}

std::vector<std::string_view> splitFIXMessages(std::string_view data) {
  std::vector<std::string_view> out;
  splitFIXMessages(data, out);
  return out;
}

bool isCompleteMessage(std::string_view piece) {
  if (piece.empty() || piece.back() != SOH) return false;
  std::string_view body = piece.substr(0, piece.size() - 1);
  size_t prev = body.rfind(SOH);
  std::string_view lastField = prev == std::string_view::npos ? body : body.substr(prev + 1);
  return lastField.substr(0, 3) == "10=";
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
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  int millis = static_cast<int>(ms - static_cast<int64_t>(secs) * 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string out(21, '0');
  auto put = [&](size_t at, int value, int width) {
    for (int i = width - 1; i >= 0; --i, value /= 10)
      out[at + static_cast<size_t>(i)] = static_cast<char>('0' + value % 10);
  };
  put(0, tm.tm_year + 1900, 4);
  put(4, tm.tm_mon + 1, 2);
  put(6, tm.tm_mday, 2);
  out[8] = '-';
  put(9, tm.tm_hour, 2);
  out[11] = ':';
  put(12, tm.tm_min, 2);
  out[14] = ':';
  put(15, tm.tm_sec, 2);
  out[17] = '.';
  put(18, millis, 3);
  return out;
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
