// The public message a program builds: its values made into FIX text at once, each checked
// as it is set, and its fields written out with groups and their counts.
#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "fixgw/message.hpp"
#include "wire/framing.hpp"

namespace fix {

namespace {

constexpr int kMaxScale = 18;

// The optional fields of the standard header that may follow SendingTime: written ahead of
// the body wherever a program set them, since a counterparty that checks field order takes a
// header field among the body's for a malformed message.
bool isHeaderTag(int tag) {
  static constexpr int kTags[] = {50,  57,  90,  91,  97,  115, 116, 128, 129, 142, 143,
                                  144, 145, 212, 213, 347, 369, 627, 628, 629, 630, 1128};
  return std::find(std::begin(kTags), std::end(kTags), tag) != std::end(kTags);
}

}  // namespace

// Takes an optional '-', then digits, then optionally a point with digits after it; '+', blanks
// and exponents are refused. "-12.50" gives units -1250 and scale 2, so trailing zeros survive a
// round trip through text().
std::optional<Decimal> Decimal::parse(std::string_view text) {
  Decimal d;
  bool negative = false;
  if (!text.empty() && text[0] == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  const size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  if (whole.empty() || (point != std::string_view::npos && fraction.empty())) return std::nullopt;
  // At most 18 digits keep units below 10^18, inside int64_t, so the accumulation below cannot
  // overflow. Leading zeros count towards the limit.
  if (whole.size() + fraction.size() > 18) return std::nullopt;
  int64_t units = 0;
  for (std::string_view part : {whole, fraction}) {
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      units = units * 10 + (c - '0');
    }
  }
  d.units = negative ? -units : units;
  d.scale = static_cast<int>(fraction.size());
  return d;
}

std::string Decimal::text() const {
  const bool negative = units < 0;
  // The magnitude as unsigned: the lowest int64 has no positive counterpart.
  const uint64_t magnitude =
      negative ? uint64_t{0} - static_cast<uint64_t>(units) : static_cast<uint64_t>(units);
  std::string digits = std::to_string(magnitude);
  // Callers can ask for the text of a Decimal whose scale is out of range: set() refuses such a
  // value, while here it is clamped.
  const auto places = static_cast<size_t>(std::clamp(scale, 0, kMaxScale));
  // Pads until one digit stands ahead of the point: units 5 with scale 3 goes from "5" to "0005"
  // to "0.005".
  if (digits.size() <= places) digits.insert(0, places + 1 - digits.size(), '0');
  if (places > 0) digits.insert(digits.size() - places, 1, '.');
  if (negative) digits.insert(0, 1, '-');
  return digits;
}

FieldMap::FieldMap() = default;
FieldMap::~FieldMap() = default;
FieldMap::FieldMap(FieldMap&& other) noexcept = default;
FieldMap& FieldMap::operator=(FieldMap&& other) noexcept = default;

// Groups are held by unique_ptr, so each one is cloned rather than shared. A recorded mistake
// travels with the copy.
FieldMap::FieldMap(const FieldMap& other) : error_(other.error_) {
  items_.reserve(other.items_.size());
  for (const Item& item : other.items_) {
    Item copy{item.tag, item.value, nullptr};
    if (item.group) copy.group = std::make_unique<Group>(*item.group);
    items_.push_back(std::move(copy));
  }
}

FieldMap& FieldMap::operator=(const FieldMap& other) {
  // The full copy is built first and then moved in, so an allocation that throws leaves this map
  // as it was.
  if (this != &other) *this = FieldMap(other);
  return *this;
}

// Keeps only the first mistake, so error() names the earliest one. Setters still return the map
// after a refusal, which lets chained calls run on and the failure surface once, in error().
bool FieldMap::refuse(int tag, std::string_view why) {
  if (error_.empty()) error_ = fmt::format("field {}: {}", tag, why);
  return true;
}

// The setters below end here once their value has passed its own check. A tag already present gets
// its new value in its old position, so fields keep the order in which they were first set and no
// tag appears twice at this level.
FieldMap& FieldMap::put(int tag, std::string value) {
  if (tag <= 0) {
    refuse(tag, "a tag is a positive number");
    return *this;
  }
  for (Item& item : items_) {
    if (item.tag != tag) continue;
    // The group and its entries stay; only the mistake is recorded.
    if (item.group) {
      refuse(tag, "already the count of a repeating group");
    } else {
      item.value = std::move(value);
    }
    return *this;
  }
  items_.push_back(Item{tag, std::move(value), nullptr});
  return *this;
}

FieldMap& FieldMap::set(int tag, std::string_view text) {
  if (text.empty()) {
    refuse(tag, "empty value");
    return *this;
  }
  // An SOH would end the field early and smuggle the rest in as fields of its own.
  if (text.find(SOH) != std::string_view::npos) {
    refuse(tag, "contains the SOH field separator");
    return *this;
  }
  return put(tag, std::string(text));
}

FieldMap& FieldMap::set(int tag, char code) {
  // Without the cast, bytes from 0x80 up would compare as negative where char is signed and be
  // refused along with the control characters.
  if (static_cast<unsigned char>(code) <= 0x20 || code == '\x7f') {
    refuse(tag, "a code is a visible character");
    return *this;
  }
  return put(tag, std::string(1, code));
}

FieldMap& FieldMap::set(int tag, bool flag) {
  return put(tag, flag ? "Y" : "N");
}

FieldMap& FieldMap::setInteger(int tag, int64_t value) {
  return put(tag, std::to_string(value));
}

FieldMap& FieldMap::setUnsigned(int tag, uint64_t value) {
  return put(tag, std::to_string(value));
}

FieldMap& FieldMap::set(int tag, const Decimal& value) {
  if (value.scale < 0 || value.scale > kMaxScale) {
    refuse(tag, "a decimal's scale is 0 to 18");
    return *this;
  }
  return put(tag, value.text());
}

FieldMap& FieldMap::set(int tag, double value) {
  if (!std::isfinite(value) || std::fabs(value) >= 1e15) {
    refuse(tag, "not a number FIX can carry");
    return *this;
  }
  // Fixed format without a precision gives the shortest digits that read back as the same double,
  // so 0.1 stays "0.1". A very small value such as 1e-70 needs more than 64 characters; to_chars
  // then reports an error and the field is refused.
  char buffer[64];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) {
    refuse(tag, "not a number FIX can carry");
    return *this;
  }
  std::string text(buffer, end);
  if (text == "-0") text = "0";
  return put(tag, std::move(text));
}

FieldMap& FieldMap::set(int tag, WallTime time) {
  return put(tag, formatSendingTime(time));
}

// Finds or creates the group, so repeated calls with one tag extend the same group. A usable group
// comes back even after a mistake, which error() reports later. It lives on the heap, so the
// reference survives growth of items_.
Group& FieldMap::group(int countTag) {
  for (Item& item : items_) {
    if (item.tag != countTag) continue;
    if (!item.group) {
      // The plain field gives way to the group, and the mistake is kept.
      refuse(countTag, "already set as a plain field");
      item.value.clear();
      item.group = std::make_unique<Group>(countTag);
    }
    return *item.group;
  }
  if (countTag <= 0) refuse(countTag, "a tag is a positive number");
  items_.push_back(Item{countTag, {}, std::make_unique<Group>(countTag)});
  return *items_.back().group;
}

// A group's count tag reads as nullopt here; findGroup() answers for it. The view points into the
// stored string, so a later change to the map can invalidate it.
std::optional<std::string_view> FieldMap::get(int tag) const {
  for (const Item& item : items_)
    if (item.tag == tag && !item.group) return std::string_view(item.value);
  return std::nullopt;
}

const Group* FieldMap::findGroup(int countTag) const {
  for (const Item& item : items_)
    if (item.tag == countTag && item.group) return item.group.get();
  return nullptr;
}

// A recorded mistake comes first, then the groups are checked entry by entry. A group without
// entries passes, since appendPart() leaves it out.
Error FieldMap::error() const {
  if (!error_.empty()) return Error::make(ErrorCode::kConfiguration, error_);
  for (const Item& item : items_) {
    if (!item.group) continue;
    const Group& g = *item.group;
    for (size_t i = 0; i < g.size(); ++i) {
      const FieldMap& entry = g.entry(i);
      // Refusing empty entries first is what makes front() valid below, for entry 0 too, as the
      // loop visits it before the others.
      if (entry.empty())
        return Error::format(ErrorCode::kConfiguration, "group {}: entry {} is empty", g.countTag(),
                             i + 1);
      // A counterparty tells one entry from the next by the tag that begins each.
      if (entry.items_.front().tag != g.entry(0).items_.front().tag)
        return Error::format(ErrorCode::kConfiguration,
                             "group {}: entry {} begins with field {}, the first entry with {}",
                             g.countTag(), i + 1, entry.items_.front().tag,
                             g.entry(0).items_.front().tag);
      // Recursion reports mistakes recorded inside an entry and covers groups nested in it.
      if (Error e = entry.error()) return e;
    }
  }
  return {};
}

std::vector<int> FieldMap::tags() const {
  std::vector<int> out;
  out.reserve(items_.size());
  for (const Item& item : items_) out.push_back(item.tag);
  return out;
}

namespace {

void appendField(std::string& out, int tag, std::string_view value) {
  fmt::format_to(std::back_inserter(out), "{}=", tag);
  out.append(value).push_back(SOH);
}

}  // namespace

void FieldMap::appendTo(std::string& out) const {
  appendPart(out, Part::kAll);
}

// Writes the items of one part in stored order. Only the top level is split into header and body:
// entries go out whole through appendTo(), because pulling a header tag out of an entry would
// break the group.
void FieldMap::appendPart(std::string& out, Part part) const {
  for (const Item& item : items_) {
    // Skips items from the other side of the split: header tags while the body is written, and the
    // reverse.
    if (part != Part::kAll && isHeaderTag(item.tag) != (part == Part::kHeader)) continue;
    if (!item.group) {
      appendField(out, item.tag, item.value);
      continue;
    }
    // An empty group vanishes with its count, so no "tag=0" is written.
    if (item.group->size() == 0) continue;
    // The count comes from the entries themselves, so it cannot disagree with what follows it.
    appendField(out, item.tag, std::to_string(item.group->size()));
    for (size_t i = 0; i < item.group->size(); ++i) item.group->entry(i).appendTo(out);
  }
}

// A bad type is recorded instead of thrown, and kept apart from the field mistakes; error()
// reports it ahead of them.
Message::Message(std::string_view msgType) : msgType_(msgType) {
  const bool plain =
      !msgType.empty() && msgType.size() <= 8 &&
      std::all_of(msgType.begin(), msgType.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      });
  if (!plain) typeError_ = "invalid MsgType: letters and digits, 1 to 8 of them";
}

Error Message::error() const {
  if (!typeError_.empty()) return Error::make(ErrorCode::kConfiguration, typeError_);
  return FieldMap::error();
}

// Two passes over the same items bring header fields forward without reordering either part: tags
// set as 11, 50, 55 come out as 50, 11, 55. The type is not written here, and error() is not
// consulted, so a message with a recorded mistake still yields the text of the fields it accepted.
std::string Message::wireFields() const {
  std::string out;
  appendPart(out, Part::kHeader);
  appendPart(out, Part::kBody);
  return out;
}

}  // namespace fix
