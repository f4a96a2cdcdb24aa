// A FIX message that a program builds itself: a MsgType and its fields in order, repeating
// groups included, for message types the gateway has no request for and for the extra fields
// a venue wants on the ones it has. A value that FIX cannot carry (an SOH, an empty text, a
// number without a finite decimal form) or a tag that is not a positive number never gets in:
// the first such set is kept as the message's error, and the gateway refuses to send it.
#pragma once

#include <concepts>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "error.hpp"
#include "records.hpp"

namespace fix {

// A decimal number written exactly as FIX carries it: `units` scaled down by `scale` decimal
// places, so {260050, 2} is "2600.50" and {-5, 3} is "-0.005". No binary rounding on the way.
struct Decimal {
  int64_t units = 0;
  int scale = 0;  // 0 to 18
  // A decimal from its text: an optional '-', digits, an optional '.' and digits; nothing else.
  static std::optional<Decimal> parse(std::string_view text);
  std::string text() const;
};

class Group;

// Fields in the order they were set; a tag set again keeps its place and takes the new value.
class FieldMap {
 public:
  FieldMap();
  FieldMap(const FieldMap& other);
  FieldMap(FieldMap&& other) noexcept;
  FieldMap& operator=(const FieldMap& other);
  FieldMap& operator=(FieldMap&& other) noexcept;
  ~FieldMap();

  FieldMap& set(int tag, std::string_view text);
  FieldMap& set(int tag, const std::string& text) { return set(tag, std::string_view(text)); }
  FieldMap& set(int tag, const char* text) { return set(tag, std::string_view(text)); }
  FieldMap& set(int tag, char code);  // a one-character code: Side, OrdType, ...
  FieldMap& set(int tag, bool flag);  // Y or N
  // Integers of any width (a one-character code is a char, above).
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) FieldMap& set(int tag, T value) {
    if constexpr (std::is_signed_v<T>)
      return setInteger(tag, static_cast<int64_t>(value));
    else
      return setUnsigned(tag, static_cast<uint64_t>(value));
  }
  FieldMap& set(int tag, const Decimal& value);
  // The shortest plain decimal text that reads back as this double ("2600.5", "0.0001"); not
  // finite, or 1e15 and beyond, is refused.
  FieldMap& set(int tag, double value);
  // UTC as YYYYMMDD-HH:MM:SS.sss.
  FieldMap& set(int tag, WallTime time);

  // A repeating group led by its count field (NoXxx); the count is written from the entries
  // when the message goes out, and a group without entries is left out. Asking again for the
  // same count tag gives the same group.
  Group& group(int countTag);

  // The value of a plain field set here (not inside a group), or nullopt.
  std::optional<std::string_view> get(int tag) const;
  const Group* findGroup(int countTag) const;
  bool empty() const { return items_.empty(); }
  // The first refused set, here or in a group entry; no error when every set was taken.
  Error error() const;

  // The tags set here, in order; a group's count tag stands for the group.
  std::vector<int> tags() const;
  // The fields as they go on the wire: tag=value, each ended by SOH, groups with their count.
  void appendTo(std::string& out) const;
  // Only the top-level fields of the standard header's optional part (OnBehalfOfCompID 115,
  // SenderSubID 50, ...), or all but those.
  enum class Part { kAll, kHeader, kBody };
  void appendPart(std::string& out, Part part) const;

 private:
  struct Item {
    int tag = 0;
    std::string value;
    std::unique_ptr<Group> group;  // set for a group's count field
  };
  FieldMap& setInteger(int tag, int64_t value);
  FieldMap& setUnsigned(int tag, uint64_t value);
  FieldMap& put(int tag, std::string value);
  bool refuse(int tag, std::string_view why);

  std::vector<Item> items_;
  std::string error_;  // the first refused set, for people
};

// The entries of one repeating group, each a FieldMap of its own (where groups may nest).
// References to entries stay valid while entries are added.
class Group {
 public:
  explicit Group(int countTag) : countTag_(countTag) {}
  int countTag() const { return countTag_; }
  FieldMap& addEntry() { return entries_.emplace_back(); }
  size_t size() const { return entries_.size(); }
  const FieldMap& entry(size_t i) const { return entries_.at(i); }
  FieldMap& entry(size_t i) { return entries_.at(i); }

 private:
  int countTag_;
  std::deque<FieldMap> entries_;
};

// A whole message: its MsgType (35) and its fields after the standard header. The session
// writes the header (8, 9, 35, 49, 56, 34, 52) and the trailer (10) itself.
class Message : public FieldMap {
 public:
  explicit Message(std::string_view msgType);
  const std::string& msgType() const { return msgType_; }
  // The MsgType's error first, then the fields'.
  Error error() const;
  // The fields as they follow the standard header: the header's own optional fields
  // (OnBehalfOfCompID 115, SenderSubID 50, ...) first, wherever they were set, then the rest.
  std::string wireFields() const;

 private:
  std::string msgType_;
  std::string typeError_;
};

}  // namespace fix
