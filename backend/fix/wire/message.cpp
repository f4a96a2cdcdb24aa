#include "wire/message.hpp"

#include <cstring>
#include <iterator>
#include <limits>

namespace fix {

namespace {

constexpr std::string_view kStartMarker = "8=FIX";
constexpr std::string_view kBeginString44 = "8=FIX.4.4";

// Position of the last "10=" in `text` (anywhere, as rfind finds it), or npos. The CheckSum
// field ends every message, so a backward scan finds it within a few bytes.
size_t lastChecksumTag(std::string_view text) {
  const char* p = text.data();
  for (size_t i = text.size(); i >= 3; --i)
    if (p[i - 1] == '=' && p[i - 2] == '0' && p[i - 3] == '1') return i - 3;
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
  SohScanner sohs(msg, from == 0 ? 0 : from - 1, tag[0]);
  for (size_t soh; (soh = sohs.next()) != std::string_view::npos;)
    if (fieldAt(soh + 1)) return soh + 1;
  return std::string_view::npos;
}

bool endsWithChecksumField(std::string_view piece) {
  if (piece.empty() || piece.back() != SOH) return false;
  std::string_view body = piece.substr(0, piece.size() - 1);
  size_t prev = body.rfind(SOH);
  std::string_view lastField = prev == std::string_view::npos ? body : body.substr(prev + 1);
  return lastField.substr(0, 3) == "10=";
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

std::optional<int64_t> parseDecimalInt(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  if (text.size() <= 18) {
    // Eighteen digits stay below 10^18, inside int64 with either sign: no overflow to watch,
    // which is every BodyLength and CheckSum.
    for (char c : text) {
      const auto digit = static_cast<unsigned>(static_cast<unsigned char>(c)) - '0';
      if (digit > 9) return std::nullopt;
      magnitude = magnitude * 10 + digit;
    }
    return negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  }
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (magnitude > (std::numeric_limits<uint64_t>::max() - 9) / 10) return std::nullopt;
    magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
  }
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (magnitude > limit) return std::nullopt;
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

bool MessageView::complete() const {
  return completed_ || endsWithChecksumField(text_);
}

std::string_view MessageView::fieldAfterKnown(std::string_view tag) const {
  const size_t from = knownSohs_ > 0 ? sohs_[knownSohs_ - 1] + 1 : 0;
  size_t pos = findField(text_, tag, from);
  if (pos == std::string_view::npos) return {};
  size_t begin = pos + tag.size() + 1;
  size_t end = findSoh(text_, begin);
  if (end == std::string_view::npos) end = text_.size();
  return text_.substr(begin, end - begin);
}

bool MessageView::hasField(std::string_view tag, std::string_view value) const {
  for (size_t from = 0;;) {
    size_t pos = findField(text_, tag, from);
    if (pos == std::string_view::npos) return false;
    size_t begin = pos + tag.size() + 1;
    if (text_.size() > begin + value.size() && text_.substr(begin, value.size()) == value &&
        text_[begin + value.size()] == SOH)
      return true;
    from = pos + 1;
  }
}

size_t MessageView::lastChecksumTagOf() const {
  // A message the split completed ends "<SOH>10=<value><SOH>", the value holding no SOH; a
  // later "10=" could only stand inside a value with an '=' in it.
  if (completed_) {
    // A few bytes: looked at one by one rather than through a library call.
    bool equalsSign = false;
    for (size_t i = checksumTag_ + 3; i + 1 < text_.size(); ++i) equalsSign |= text_[i] == '=';
    if (!equalsSign) return checksumTag_;
  }
  return lastChecksumTag(text_);
}

namespace {

// A CheckSum or BodyLength value as parseDecimalInt reads it; three plain digits, every
// CheckSum, without the call.
std::optional<int64_t> readCount(std::string_view text) {
  if (text.size() == 3) {
    const auto d0 = static_cast<unsigned>(static_cast<unsigned char>(text[0])) - '0';
    const auto d1 = static_cast<unsigned>(static_cast<unsigned char>(text[1])) - '0';
    const auto d2 = static_cast<unsigned>(static_cast<unsigned char>(text[2])) - '0';
    if (d0 <= 9 && d1 <= 9 && d2 <= 9) return static_cast<int64_t>(d0 * 100 + d1 * 10 + d2);
  }
  return parseDecimalInt(text);
}

}  // namespace

Error validateChecksum(const MessageView& view) {
  const std::string_view msg = view.text_;
  size_t pos = view.lastChecksumTagOf();
  if (pos == std::string_view::npos)
    return Error::make(ErrorCode::kProtocol, "checksum tag (10) not found");
  // The declared value is that of the first field with tag 10. In a well-formed message that
  // is the field at `pos`, the last "10=", and the split has learnt whether any field with a
  // tag beginning with 1 starts earlier; only then is it looked up.
  int calculated = 0;
  std::string_view declared;
  if (view.completed_ && view.checksumTag_ == pos) {
    calculated = view.byteSum_;
    if (msg[pos - 1] == SOH && view.firstSohOne_ == pos - 1 && msg.substr(0, 3) != "10=") {
      // The message ends with the SOH that ends this field.
      declared = msg.substr(pos + 3, msg.size() - 1 - (pos + 3));
    } else {
      declared = view.field("10");
    }
  } else {
    calculated = calculateChecksum(msg.substr(0, pos));
    declared = view.field("10");
  }
  if (declared.size() != 3)
    return Error::format(ErrorCode::kProtocol, "invalid checksum format: {}", declared);
  auto value = readCount(declared);
  if (!value) return Error::format(ErrorCode::kProtocol, "invalid checksum value: {}", declared);
  if (*value != calculated)
    return Error::format(ErrorCode::kProtocol,
                         "checksum mismatch: declared={:03d}, calculated={:03d}", *value,
                         calculated);
  return {};
}

Error checkBodyLength(const MessageView& view) {
  const std::string_view msg = view.text();
  std::string_view declaredText = view.field("9");
  if (declaredText.empty())
    return Error::make(ErrorCode::kProtocol, "body length tag (9) not found");
  auto declared = readCount(declaredText);
  if (!declared)
    return Error::format(ErrorCode::kProtocol, "invalid body length value: {}", declaredText);
  // The field text "9=<value>|" as it stands; its first occurrence ends the prefix. Behind the
  // usual BeginString, which holds no "9=", that is the second field, where the split saw it.
  size_t start = std::string_view::npos;
  if (view.knownSohs_ >= 2 && view.sohs_[0] == kBeginString44.size() &&
      msg.substr(0, kBeginString44.size()) == kBeginString44 &&
      msg.substr(view.sohs_[0] + 1, 2) == "9=" &&
      view.sohs_[1] == view.sohs_[0] + 3 + declaredText.size())
    start = view.sohs_[1] + 1;
  for (size_t from = 0;
       start == std::string_view::npos && (from = msg.find("9=", from)) != std::string_view::npos;
       ++from) {
    std::string_view rest = msg.substr(from + 2);
    if (rest.size() > declaredText.size() && rest.substr(0, declaredText.size()) == declaredText &&
        rest[declaredText.size()] == SOH) {
      start = from + 2 + declaredText.size() + 1;
      break;
    }
  }
  if (start == std::string_view::npos)
    return Error::make(ErrorCode::kProtocol, "could not find body start");
  size_t checksumPos = view.lastChecksumTagOf();
  if (checksumPos == std::string_view::npos)
    return Error::make(ErrorCode::kProtocol, "checksum tag not found for body length calculation");
  int64_t actual = static_cast<int64_t>(checksumPos) - static_cast<int64_t>(start);
  if (actual != *declared)
    return Error::format(ErrorCode::kProtocol, "body length mismatch: declared={}, actual={}",
                         *declared, actual);
  return {};
}

Error validateBodyLength(std::string_view msg) {
  return checkBodyLength(MessageView(msg));
}

bool MessageView::passesAsUsual() const {
  if (!completed_ || knownSohs_ < 2) return false;
  const char* p = text_.data();
  const size_t n = text_.size();
  const size_t checksum = checksumTag_;
  // "<SOH>10=ddd<SOH>" ends the text, and no field before it has a tag beginning with 1: its
  // value is the first field 10's.
  if (n != checksum + 7 || firstSohOne_ != checksum - 1) return false;
  // Both numbers are read in place: through readCount, out of line and returning optionals,
  // the framing of a quote took 5 to 10% longer.
  const auto d0 = static_cast<unsigned>(static_cast<unsigned char>(p[checksum + 3])) - '0';
  const auto d1 = static_cast<unsigned>(static_cast<unsigned char>(p[checksum + 4])) - '0';
  const auto d2 = static_cast<unsigned>(static_cast<unsigned char>(p[checksum + 5])) - '0';
  if (d0 > 9 || d1 > 9 || d2 > 9 || static_cast<int>(d0 * 100 + d1 * 10 + d2) != byteSum_)
    return false;
  // "8=FIX.4.4<SOH>9=<digits><SOH>": the body starts behind the second SOH, and the first
  // field with tag 9 is the second field.
  if (sohs_[0] != kBeginString44.size() ||
      std::memcmp(p, kBeginString44.data(), kBeginString44.size()) != 0 || p[10] != '9' ||
      p[11] != '=')
    return false;
  const size_t bodyStart = sohs_[1] + size_t{1};
  if (bodyStart <= 13 || bodyStart - 13 > 18) return false;
  uint64_t declared = 0;
  for (size_t i = 12; i + 1 < bodyStart; ++i) {
    const auto digit = static_cast<unsigned>(static_cast<unsigned char>(p[i])) - '0';
    if (digit > 9) return false;
    declared = declared * 10 + digit;
  }
  return declared == checksum - bodyStart;
}

Error MessageView::validate() const {
  if (passesAsUsual()) return {};
  if (Error e = validateChecksum(*this)) return Error::wrap(e, "checksum validation failed: {}", e);
  if (Error e = checkBodyLength(*this))
    return Error::wrap(e, "body length validation failed: {}", e);
  return {};
}

namespace {

// What one walk over a message learns: where its "<SOH>10=" stands, the first SOH followed by
// '1', the byte sum up to and including that SOH, and its first SOHs.
struct MessageWalk {
  size_t checksum = std::string_view::npos;
  size_t firstSohOne = std::string_view::npos;
  uint64_t sum = 0;
  // Where the SOHs go, as offsets from `start`, and how many there is room for.
  size_t start = 0;
  uint32_t* sohs = nullptr;
  size_t room = 0;
  size_t knownSohs = 0;

  void noteSoh(size_t at) {
    if (knownSohs < room) sohs[knownSohs++] = static_cast<uint32_t>(at - start);
  }
  // A SOH at `at` followed by '1' at at + 1: true when it starts the CheckSum field.
  bool sohOne(const char* p, size_t n, size_t at) {
    if (firstSohOne == std::string_view::npos) firstSohOne = at;
    if (at + 4 <= n && p[at + 2] == '0' && p[at + 3] == '=') {
      checksum = at;
      return true;
    }
    return false;
  }
};

// Walks data[start..] once up to the first "<SOH>10=": its SOHs, its SOHs followed by '1' and
// its byte sum come from the same sixteen bytes at a time. The byte after each block is looked
// at too (for the '1'), so blocks go while seventeen bytes remain; the rest goes byte by byte.
[[gnu::always_inline]] inline void walkMessage(const char* p, size_t n, size_t start,
                                               MessageWalk& w) {
  size_t i = start;
#if defined(__SSE2__) && defined(__x86_64__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i soh = _mm_set1_epi8(SOH);
  const __m128i one = _mm_set1_epi8('1');
  __m128i acc = zero;
  for (; i + 17 <= n; i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i isSoh = _mm_cmpeq_epi8(block, soh);
    if (w.knownSohs + 16 <= w.room) {
      // Room for the whole block: no check per SOH.
      const auto base = static_cast<uint32_t>(i - w.start);
      for (auto bits = static_cast<unsigned>(_mm_movemask_epi8(isSoh)); bits != 0; bits &= bits - 1)
        w.sohs[w.knownSohs++] = base + static_cast<uint32_t>(std::countr_zero(bits));
    } else if (w.knownSohs < w.room) {
      for (auto bits = static_cast<unsigned>(_mm_movemask_epi8(isSoh)); bits != 0; bits &= bits - 1)
        w.noteSoh(i + static_cast<size_t>(std::countr_zero(bits)));
    }
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
    auto ones =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(isSoh, _mm_cmpeq_epi8(next, one))));
    for (; ones != 0; ones &= ones - 1) {
      const size_t at = i + static_cast<size_t>(std::countr_zero(ones));
      if (!w.sohOne(p, n, at)) continue;
      // Only the bytes up to and including that SOH count.
      static constexpr char kIndex[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
      const __m128i keep = _mm_cmplt_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kIndex)),
                                          _mm_set1_epi8(static_cast<char>(at - i + 1)));
      acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_and_si128(block, keep), zero));
      w.sum = static_cast<uint64_t>(_mm_cvtsi128_si64(acc)) +
              static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
      return;
    }
    acc = _mm_add_epi64(acc, _mm_sad_epu8(block, zero));
  }
  w.sum = static_cast<uint64_t>(_mm_cvtsi128_si64(acc)) +
          static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
#endif
  for (; i < n; ++i) {
    w.sum += static_cast<unsigned char>(p[i]);
    if (p[i] != SOH) continue;
    w.noteSoh(i);
    if (i + 1 < n && p[i + 1] == '1' && w.sohOne(p, n, i)) return;
  }
}

}  // namespace

void splitMessages(std::string_view data, std::vector<MessageView>& out) {
  out.clear();
  const char* p = data.data();
  const size_t n = data.size();
  size_t scan = 0;
  while (true) {
    // Messages follow each other back to back: the next one nearly always starts right here.
    size_t start = data.substr(scan, kStartMarker.size()) == kStartMarker
                       ? scan
                       : data.find(kStartMarker, scan);
    if (start == std::string_view::npos) {
      if (scan < n) out.emplace_back(data.substr(scan));
      return;
    }
    // The first "<SOH>10=" after the start marker ends the message at the SOH after it; the
    // same walk notes the first SOH followed by '1', the byte sum and the first SOHs, straight
    // into the view. Offsets are 32 bits: no SOH is noted in a piece longer than that.
    MessageView& msg = out.emplace_back();
    MessageWalk w;
    w.start = start;
    w.sohs = msg.sohs_;
    w.room = n - start <= std::numeric_limits<uint32_t>::max() ? MessageView::kKnownSohs : 0;
    walkMessage(p, n, start, w);
    size_t end = std::string_view::npos;
    if (w.checksum != std::string_view::npos) {
      // The CheckSum value is three bytes in a well-formed message.
      const size_t value = w.checksum + 4;
      if (value + 3 < n && p[value + 3] == SOH && p[value] != SOH && p[value + 1] != SOH &&
          p[value + 2] != SOH)
        end = value + 3;
      else if (const void* soh = std::memchr(p + value, SOH, n - value))
        end = static_cast<size_t>(static_cast<const char*>(soh) - p);
    }
    if (end == std::string_view::npos) {
      msg = MessageView(data.substr(start));
      return;
    }
    msg.text_ = data.substr(start, end + 1 - start);
    msg.completed_ = true;
    msg.checksumTag_ = w.checksum + 1 - start;
    msg.firstSohOne_ = w.firstSohOne - start;
    msg.byteSum_ = static_cast<int>(w.sum % 256);
    // The SOHs noted past the message's end belong to what follows it; the SOH that ends it
    // is noted when there is room and the walk stopped short of it.
    const auto last = static_cast<uint32_t>(end - start);
    size_t known = w.knownSohs;
    while (known > 0 && msg.sohs_[known - 1] > last) --known;
    if (known < w.room && (known == 0 || msg.sohs_[known - 1] < last)) msg.sohs_[known++] = last;
    msg.knownSohs_ = static_cast<uint8_t>(known);
    scan = end + 1;
  }
}

}  // namespace fix
