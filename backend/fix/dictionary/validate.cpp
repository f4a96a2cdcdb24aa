// The check of a received message against a dictionary, in the order a counterparty's engine
// makes it: the MsgType, each field on its own, then the layout of header, body and trailer.
#include <algorithm>

#include "dictionary/dictionary.hpp"
#include "wire/field_values.hpp"
#include "wire/session_level.hpp"

namespace fix {

namespace {

// The standard's SessionRejectReason codes.
enum Reason {
  kInvalidTagNumber = 0,
  kRequiredTagMissing = 1,
  kTagNotDefinedForMessage = 2,
  kTagWithoutValue = 4,
  kValueOutOfRange = 5,
  kIncorrectDataFormat = 6,
  kInvalidMsgType = 11,
  kTagAppearsTwice = 13,
  kTagOutOfOrder = 14,
  kIncorrectNumInGroup = 16,
};

struct Parsed {
  int tag = 0;
  std::string_view value;
};

bool digits(std::string_view v) {
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool integer(std::string_view v) {
  if (!v.empty() && v[0] == '-') v.remove_prefix(1);
  return digits(v);
}

bool decimal(std::string_view v) {
  if (!v.empty() && v[0] == '-') v.remove_prefix(1);
  const size_t point = v.find('.');
  if (point == std::string_view::npos) return digits(v);
  const std::string_view whole = v.substr(0, point), fraction = v.substr(point + 1);
  return (whole.empty() || digits(whole)) && (fraction.empty() || digits(fraction)) &&
         !(whole.empty() && fraction.empty());
}

bool timeOfDay(std::string_view v) {
  // HH:MM:SS, then a fraction.
  return v.size() >= 8 && digits(v.substr(0, 2)) && v[2] == ':' && digits(v.substr(3, 2)) &&
         v[5] == ':' && digits(v.substr(6, 2)) &&
         (v.size() == 8 || (v[8] == '.' && digits(v.substr(9))));
}

// A tag: one to nine digits, read in place (every field of every message comes through here);
// 0 for anything else.
int tagNumber(std::string_view text) {
  if (text.empty() || text.size() > 9) return 0;
  int tag = 0;
  for (char c : text) {
    const auto digit = static_cast<unsigned>(static_cast<unsigned char>(c)) - '0';
    if (digit > 9) return 0;
    tag = tag * 10 + static_cast<int>(digit);
  }
  return tag;
}

// Whether `v` has the form of the field's type.
bool hasForm(Dictionary::Form form, std::string_view v) {
  using Form = Dictionary::Form;
  switch (form) {
    case Form::kInteger:
      return integer(v);
    case Form::kDecimal:
      return decimal(v);
    case Form::kChar:
      return v.size() == 1;
    case Form::kBoolean:
      return v == "Y" || v == "N";
    case Form::kTimestamp:
      return parseTransactTime(v).has_value();
    case Form::kDate:
      return v.size() == 8 && digits(v);
    case Form::kTimeOfDay:
      return timeOfDay(v);
    case Form::kAny:
      break;
  }
  return true;
}

bool inEnumeration(const Dictionary::FieldDef& def, std::string_view v) {
  if (def.values.empty()) return true;
  if (def.multipleValues) {
    for (size_t at = 0; at <= v.size();) {
      size_t end = v.find(' ', at);
      if (end == std::string_view::npos) end = v.size();
      if (def.values.find(v.substr(at, end - at)) == def.values.end()) return false;
      at = end + 1;
    }
    return true;
  }
  return def.values.find(v) != def.values.end();
}

const Dictionary::Member* memberOf(const std::vector<Dictionary::Member>& members, int tag) {
  for (const Dictionary::Member& m : members)
    if (m.tag == tag) return &m;
  return nullptr;
}

Violation violation(int reason, int tag, std::string_view text) {
  return Violation{reason, tag, std::string(text)};
}

// What one check works with, kept by each thread from one message to the next so that a
// message is checked without an allocation: its fields, and the tags seen at each level of
// the message being read (a level's tags are the stack's top).
struct Scratch {
  std::vector<Parsed> fields;
  std::vector<int> seen;
};

// The tags seen at one level: the top of the scratch's stack from where the level began, given
// back when the level is done. A level has a few dozen fields at most: a scan beats a set.
class SeenTags {
 public:
  explicit SeenTags(std::vector<int>& stack) : stack_(stack), base_(stack.size()) {}
  ~SeenTags() { stack_.resize(base_); }
  SeenTags(const SeenTags&) = delete;
  SeenTags& operator=(const SeenTags&) = delete;
  bool empty() const { return stack_.size() == base_; }
  bool contains(int tag) const {
    return std::find(stack_.begin() + static_cast<std::ptrdiff_t>(base_), stack_.end(), tag) !=
           stack_.end();
  }
  // False when the tag was there already.
  bool insert(int tag) {
    if (contains(tag)) return false;
    stack_.push_back(tag);
    return true;
  }

 private:
  std::vector<int>& stack_;
  size_t base_;
};

// Takes the fields from `i` on that belong to `members`, groups included, and stops at the
// first that does not (or, inside a group entry, at the next entry's first field).
std::optional<Violation> readLevel(const std::vector<Dictionary::Member>& members, Scratch& scratch,
                                   size_t& i, int entryDelimiter) {
  const std::vector<Parsed>& fields = scratch.fields;
  SeenTags seen(scratch.seen);
  while (i < fields.size()) {
    const int tag = fields[i].tag;
    if (tag == entryDelimiter && !seen.empty()) break;
    const Dictionary::Member* m = memberOf(members, tag);
    if (m == nullptr) break;
    if (!seen.insert(tag)) return violation(kTagAppearsTwice, tag, "Tag appears more than once");
    const std::string_view value = fields[i].value;
    ++i;
    if (!m->group) continue;
    const int delimiter = m->group->members.front().tag;
    int64_t entries = 0;
    while (i < fields.size() && fields[i].tag == delimiter) {
      ++entries;
      if (std::optional<Violation> v = readLevel(m->group->members, scratch, i, delimiter))
        return v;
    }
    if (entries != parseDecimalInt(value).value_or(-1))
      return violation(kIncorrectNumInGroup, tag, "Incorrect NumInGroup count for repeating group");
  }
  for (const Dictionary::Member& m : members) {
    if (!m.required || seen.contains(m.tag)) continue;
    // Not missing but late: a required header field behind the body's, say.
    const bool later = std::any_of(fields.begin() + static_cast<std::ptrdiff_t>(i), fields.end(),
                                   [&](const Parsed& f) { return f.tag == m.tag; });
    if (later) return violation(kTagOutOfOrder, m.tag, "Tag specified out of required order");
    return violation(kRequiredTagMissing, m.tag, "Required tag missing");
  }
  return std::nullopt;
}

}  // namespace

std::optional<Violation> validateMessage(const Dictionary& dictionary, const MessageView& msg) {
  return validateMessage(dictionary, dictionary, msg);
}

std::optional<Violation> validateMessage(const Dictionary& transport, const Dictionary& application,
                                         const MessageView& msg) {
  thread_local Scratch scratch;
  std::vector<Parsed>& fields = scratch.fields;
  fields.clear();
  scratch.seen.clear();
  for (FieldCursor c = msg.cursor(); c.next();) {
    const int tag = tagNumber(c.field().tag());
    if (tag <= 0 || c.field().text().find('=') == std::string_view::npos)
      return violation(kInvalidTagNumber, 0, "Invalid tag number");
    fields.push_back({tag, c.field().value()});
  }
  const std::string_view msgType = msg.field("35");
  // The session's own messages are the transport's; the others' bodies the application's,
  // whose fields may come from either, as the header's do.
  const Dictionary& body = isSessionLevel(msgType) ? transport : application;
  const Dictionary::MessageDef* def = body.message(msgType);
  if (def == nullptr) return violation(kInvalidMsgType, 35, "Invalid MsgType");
  for (const Parsed& f : fields) {
    const Dictionary::FieldDef* field = body.field(f.tag);
    if (field == nullptr && &body != &transport) field = transport.field(f.tag);
    if (field == nullptr) return violation(kInvalidTagNumber, f.tag, "Invalid tag number");
    if (f.value.empty()) return violation(kTagWithoutValue, f.tag, "Tag specified without a value");
    if (!hasForm(field->form, f.value))
      return violation(kIncorrectDataFormat, f.tag, "Incorrect data format for value");
    if (!inEnumeration(*field, f.value))
      return violation(kValueOutOfRange, f.tag, "Value is incorrect (out of range) for this tag");
  }
  // A field where none of its kind may stand: one of the header or of this message elsewhere
  // is out of order, any other is not this message type's.
  auto misplaced = [&](int tag) {
    if (memberOf(transport.header(), tag) != nullptr || memberOf(def->members, tag) != nullptr ||
        memberOf(transport.trailer(), tag) != nullptr)
      return violation(kTagOutOfOrder, tag, "Tag specified out of required order");
    return violation(kTagNotDefinedForMessage, tag, "Tag not defined for this message type");
  };
  size_t i = 0;
  if (std::optional<Violation> v = readLevel(transport.header(), scratch, i, 0)) return v;
  if (std::optional<Violation> v = readLevel(def->members, scratch, i, 0)) return v;
  if (i < fields.size() && memberOf(transport.trailer(), fields[i].tag) == nullptr)
    return misplaced(fields[i].tag);
  if (std::optional<Violation> v = readLevel(transport.trailer(), scratch, i, 0)) return v;
  if (i < fields.size()) return misplaced(fields[i].tag);
  return std::nullopt;
}

}  // namespace fix
