// A received message as the gateway reads it, without copying it: each field by tag, the
// fields in order, and the entries of a repeating group. A view points into the bytes of the
// read it came from and is valid only during the callback it is given to; what a program
// keeps, it copies.
//
// The scanning underneath is the engine's own inbound path: every message is walked for its
// separators several times (the split, lookups, the handlers' walk), so the walks look at
// sixteen bytes together where the processor allows.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

#include <initializer_list>
#include <span>
#include "fixgw/error.hpp"

namespace fix {

inline constexpr char SOH = '\x01';

// Hands out the positions of the SOHs of a text in order. Every inbound message is walked for
// its separators several times (the split, lookups, the handlers' walk), so sixteen bytes are
// looked at together where the processor allows; the rest goes byte by byte.
class SohScanner {
 public:
  explicit SohScanner(std::string_view text, size_t from = 0)
      : p_(text.data()), n_(text.size()), next_(from) {}
  // Only the SOHs followed by `next`: where a field whose tag begins with it may start.
  SohScanner(std::string_view text, size_t from, char next)
      : p_(text.data()), n_(text.size()), next_(from), followed_(true), want_(next) {}

  // The position of the next SOH, or npos when there is none left.
  [[gnu::always_inline]] size_t next() {
#if defined(__SSE2__) && defined(__x86_64__)
    while (hits_ == 0) {
      // With a following byte to compare, the loads must stay inside the text. Fields are a
      // few bytes long, so sixty-four bytes at once spare most refills of `hits_` (a branch
      // that cannot be predicted); the end of the text goes sixteen at a time.
      const size_t extra = followed_ ? 1 : 0;
      block_ = next_;
      if (next_ + 64 + extra <= n_) {
        hits_ = blockHits(next_) | blockHits(next_ + 16) << 16 | blockHits(next_ + 32) << 32 |
                blockHits(next_ + 48) << 48;
        next_ += 64;
        continue;
      }
      if (next_ + 16 + extra > n_) return nextInTail();
      hits_ = blockHits(next_);
      next_ += 16;
    }
    const size_t at = block_ + static_cast<size_t>(std::countr_zero(hits_));
    hits_ &= hits_ - 1;
    return at;
#else
    return nextInTail();
#endif
  }

 private:
#if defined(__SSE2__) && defined(__x86_64__)
  // The SOHs (followed by `want_` when asked) among the sixteen bytes from `at`, one bit each.
  [[gnu::always_inline]] uint64_t blockHits(size_t at) const {
    __m128i m = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + at)),
                               _mm_set1_epi8(SOH));
    if (followed_)
      m = _mm_and_si128(
          m, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + at + 1)),
                            _mm_set1_epi8(want_)));
    return static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(m)));
  }
#endif

  size_t nextInTail() {
    for (; next_ < n_; ++next_)
      if (p_[next_] == SOH && (!followed_ || (next_ + 1 < n_ && p_[next_ + 1] == want_)))
        return next_++;
    return std::string_view::npos;
  }

  const char* p_;
  size_t n_;
  size_t next_;  // the first byte not yet looked at
  bool followed_ = false;
  char want_ = 0;
#if defined(__SSE2__) && defined(__x86_64__)
  size_t block_ = 0;   // where the block of `hits_` begins
  uint64_t hits_ = 0;  // SOHs of that block not yet handed out, one bit each
#endif
};

// The first SOH at or after `from`, or npos.
inline size_t findSoh(std::string_view text, size_t from = 0) {
  return SohScanner(text, from).next();
}

// Byte sum modulo 256: the CheckSum of the bytes.
int calculateChecksum(std::string_view text);

// A tag prepared for recognising fields while walking a message: a field is recognised by its
// exact leading text, tag and '=' (so 1269= is never taken for 269=), whose first four bytes
// are compared at once.
class FieldTag {
 public:
  constexpr explicit FieldTag(std::string_view tag)
      : tag_(tag), prefix_(tag.size() + 1), head_(headOf(tag)), mask_(maskOf(tag.size() + 1)) {}
  std::string_view tag() const { return tag_; }

 private:
  friend class Field;
  static constexpr uint32_t byteAt(std::string_view tag, size_t i) {
    const char c = i < tag.size() ? tag[i] : i == tag.size() ? '=' : '\0';
    const auto b = static_cast<uint32_t>(static_cast<unsigned char>(c));
    return std::endian::native == std::endian::little ? b << (8 * i) : b << (8 * (3 - i));
  }
  static constexpr uint32_t headOf(std::string_view tag) {
    return byteAt(tag, 0) | byteAt(tag, 1) | byteAt(tag, 2) | byteAt(tag, 3);
  }
  static constexpr uint32_t maskOf(size_t prefix) {
    uint32_t m = 0;
    for (size_t i = 0; i < 4 && i < prefix; ++i)
      m |= std::endian::native == std::endian::little ? 0xFFu << (8 * i) : 0xFFu << (8 * (3 - i));
    return m;
  }

  std::string_view tag_;
  size_t prefix_;  // the tag and its '='
  uint32_t head_;
  uint32_t mask_;
};

// One field of a message as a walk meets it: "tag=value" without its SOH.
class Field {
 public:
  Field() = default;
  Field(const char* begin, const char* end, uint32_t head)
      : text_(begin, static_cast<size_t>(end - begin)), head_(head) {}

  std::string_view text() const { return text_; }
  // Every field of every quote is tested against several tags: kept to one comparison for the
  // tags of up to three characters.
  [[gnu::always_inline]] bool is(const FieldTag& t) const {
    if ((head_ & t.mask_) != t.head_) return false;
    return t.prefix_ <= 4 || restMatches(t);
  }
  // The value of a field for which is(t) holds.
  [[gnu::always_inline]] std::string_view valueOf(const FieldTag& t) const {
    return {text_.data() + t.prefix_, text_.size() - t.prefix_};
  }
  // The text before the first '=' (all of it when there is none), and the text after it.
  std::string_view tag() const { return text_.substr(0, text_.find('=')); }
  std::string_view value() const {
    const size_t eq = text_.find('=');
    return eq == std::string_view::npos ? std::string_view() : text_.substr(eq + 1);
  }

 private:
  bool restMatches(const FieldTag& t) const {
    return text_.size() >= t.prefix_ && text_.substr(4, t.prefix_ - 5) == t.tag_.substr(4) &&
           text_[t.prefix_ - 1] == '=';
  }

  std::string_view text_;
  uint32_t head_ = 0;  // the first four bytes, 0 beyond the text
};

// Walks the fields of a message once, in order, header and trailer included. A final field
// without its SOH is a field too.
class FieldCursor {
 public:
  explicit FieldCursor(std::string_view text) : text_(text), sohs_(text) {}
  // With the first `count` SOHs of the text already known, in order: those fields are handed
  // out without looking at their bytes again, and the search goes on behind them.
  FieldCursor(std::string_view text, const uint32_t* known, size_t count)
      : text_(text),
        sohs_(text, count > 0 ? known[count - 1] + size_t{1} : 0),
        known_(known),
        knownLeft_(count) {}
  // Moves to the next field; false when there is none left.
  [[gnu::always_inline]] bool next() {
    const size_t n = text_.size();
    if (begin_ >= n) return false;
    size_t end;
    if (knownLeft_ > 0) {
      end = *known_++;
      --knownLeft_;
    } else {
      end = sohs_.next();
      if (end == std::string_view::npos) end = n;
    }
    const char* p = text_.data();
    uint32_t head = 0;
    if (begin_ + 4 <= n) {
      std::memcpy(&head, p + begin_, 4);
    } else {
      char bytes[4] = {};
      std::memcpy(bytes, p + begin_, n - begin_);
      std::memcpy(&head, bytes, 4);
    }
    field_ = Field(p + begin_, p + end, head);
    begin_ = end + 1;
    return true;
  }
  const Field& field() const { return field_; }

 private:
  std::string_view text_;
  SohScanner sohs_;
  const uint32_t* known_ = nullptr;
  size_t knownLeft_ = 0;
  size_t begin_ = 0;
  Field field_;
};

// One received message (or, from the split, an unfinished piece of one). A view made by the
// split carries what the split learnt of it, so that checking its CheckSum takes no second
// pass over the bytes; one made from text alone learns the same when asked.
class MessageView {
 public:
  MessageView() = default;
  // Not explicit: a message at hand as text is a message to read.
  MessageView(std::string_view text) : text_(text) {}
  MessageView(const std::string& text) : text_(text) {}

  std::string_view text() const { return text_; }
  // True when the text ends with a CheckSum field and its SOH.
  bool complete() const;
  // CheckSum first, then BodyLength, each wrapped with its own prefix; no error when valid.
  Error validate() const;
  // The value of the first field with this tag (a field begins at 0 or right after an SOH);
  // empty when absent. The view points into the message.
  [[gnu::always_inline]] std::string_view field(std::string_view tag) const {
    // Fields 0 to knownSohs_ - 1 begin and end at known places; the search goes on behind them.
    const char* p = text_.data();
    const size_t t = tag.size();
    if (t == 0) return {};
    for (size_t i = 0, begin = 0; i < knownSohs_; begin = sohs_[i] + 1, ++i) {
      const size_t end = sohs_[i];
      if (end - begin <= t || p[begin + t] != '=') continue;
      // Tags are a few characters: compared in place, not through a library call.
      size_t k = 0;
      while (k < t && p[begin + k] == tag[k]) ++k;
      if (k == t) return text_.substr(begin + t + 1, end - begin - t - 1);
    }
    return fieldAfterKnown(tag);
  }
  // True when the complete field tag=value followed by SOH stands anywhere in the message.
  bool hasField(std::string_view tag, std::string_view value) const;
  // The values of the first fields with these tags, in one walk; empty when absent.
  template <size_t N>
  void fields(const FieldTag (&tags)[N], std::string_view (&values)[N]) const {
    bool found[N] = {};
    size_t left = N;
    for (FieldCursor c = cursor(); left > 0 && c.next();) {
      for (size_t i = 0; i < N; ++i) {
        if (found[i] || !c.field().is(tags[i])) continue;
        values[i] = c.field().valueOf(tags[i]);
        found[i] = true;
        --left;
      }
    }
    for (size_t i = 0; i < N; ++i)
      if (!found[i]) values[i] = {};
  }
  FieldCursor cursor() const { return FieldCursor(text_, sohs_, knownSohs_); }

  // For programs: MsgType (35); the value of the first field with this tag, empty when absent;
  // whether the message has such a field at all.
  std::string_view msgType() const { return field("35"); }
  std::string_view field(int tag) const;
  bool has(int tag) const;
  // The entries of the repeating group that the field `countTag` counts, each a view of its
  // own fields (in which a nested group is read the same way). Read without a dictionary, the
  // group is told by its members: each entry begins with the first of `memberTags`, holds only
  // fields of `memberTags` (a nested group's tags too), and the first other field ends the
  // group; never more entries than the count says. Empty when the message has no such group.
  std::vector<MessageView> group(int countTag, std::span<const int> memberTags) const;
  std::vector<MessageView> group(int countTag, std::initializer_list<int> memberTags) const {
    return group(countTag, std::span<const int>(memberTags.begin(), memberTags.size()));
  }

 private:
  friend void splitMessages(std::string_view data, std::vector<MessageView>& out);
  friend Error validateChecksum(const MessageView& msg);
  friend Error checkBodyLength(const MessageView& msg);

  // field() for the fields behind the known SOHs.
  std::string_view fieldAfterKnown(std::string_view tag) const;
  // Where the last "10=" of the text begins, or npos.
  size_t lastChecksumTagOf() const;
  // True when the split's findings show at once that both checks of validate() pass: the
  // usual BeginString and BodyLength as the first two fields, the CheckSum of three digits as
  // the only field whose tag begins with 1, and both numbers right.
  bool passesAsUsual() const;

  // The split notes the SOHs of the first fields on its way, so that neither the lookups nor
  // a handler's walk looks at those bytes again: a quote of up to ten book entries is one walk.
  static constexpr size_t kKnownSohs = 64;

  std::string_view text_;
  // Learnt by the split of a message it completed: where the "10=" that ended it begins, the
  // first SOH followed by '1' before it, the byte sum of the bytes before it, and the first
  // `knownSohs_` SOHs of the message, all of them in order.
  bool completed_ = false;
  uint8_t knownSohs_ = 0;
  // Zeroed beyond knownSohs_ although never read there: a copy of the view copies them too.
  uint32_t sohs_[kKnownSohs] = {};
  size_t checksumTag_ = std::string_view::npos;
  size_t firstSohOne_ = std::string_view::npos;
  int byteSum_ = 0;
};

}  // namespace fix
