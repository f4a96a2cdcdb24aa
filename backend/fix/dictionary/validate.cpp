// The check of a received message against a dictionary, in the order a counterparty's engine
// makes it: the MsgType, each field on its own, then the layout of header, body and trailer.
#include <algorithm>
#include <limits>
#include <set>

#include "dictionary/dictionary.hpp"
#include "wire/field_values.hpp"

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

// Whether `v` has the form of the dictionary's type; types it does not know take any text.
bool hasForm(std::string_view type, std::string_view v) {
  if (type == "INT" || type == "LENGTH" || type == "SEQNUM" || type == "NUMINGROUP" ||
      type == "DAYOFMONTH" || type == "TAGNUM")
    return integer(v);
  if (type == "FLOAT" || type == "PRICE" || type == "QTY" || type == "AMT" ||
      type == "PRICEOFFSET" || type == "PERCENTAGE")
    return decimal(v);
  if (type == "CHAR") return v.size() == 1;
  if (type == "BOOLEAN") return v == "Y" || v == "N";
  if (type == "UTCTIMESTAMP") return parseTransactTime(v).has_value();
  if (type == "UTCDATEONLY" || type == "UTCDATE" || type == "LOCALMKTDATE")
    return v.size() == 8 && digits(v);
  if (type == "UTCTIMEONLY") return timeOfDay(v);
  return true;
}

bool inEnumeration(const Dictionary::FieldDef& def, std::string_view v) {
  if (def.values.empty()) return true;
  if (def.type == "MULTIPLEVALUESTRING" || def.type == "MULTIPLESTRINGVALUE" ||
      def.type == "MULTIPLECHARVALUE") {
    for (size_t at = 0; at <= v.size();) {
      size_t end = v.find(' ', at);
      if (end == std::string_view::npos) end = v.size();
      if (def.values.count(std::string(v.substr(at, end - at))) == 0) return false;
      at = end + 1;
    }
    return true;
  }
  return def.values.count(std::string(v)) > 0;
}

const Dictionary::Member* memberOf(const std::vector<Dictionary::Member>& members, int tag) {
  for (const Dictionary::Member& m : members)
    if (m.tag == tag) return &m;
  return nullptr;
}

Violation violation(int reason, int tag, std::string_view text) {
  return Violation{reason, tag, std::string(text)};
}

// Takes the fields from `i` on that belong to `members`, groups included, and stops at the
// first that does not (or, inside a group entry, at the next entry's first field).
std::optional<Violation> readLevel(const std::vector<Dictionary::Member>& members,
                                   const std::vector<Parsed>& fields, size_t& i,
                                   int entryDelimiter) {
  std::set<int> seen;
  while (i < fields.size()) {
    const int tag = fields[i].tag;
    if (tag == entryDelimiter && !seen.empty()) break;
    const Dictionary::Member* m = memberOf(members, tag);
    if (m == nullptr) break;
    if (!seen.insert(tag).second)
      return violation(kTagAppearsTwice, tag, "Tag appears more than once");
    const std::string_view value = fields[i].value;
    ++i;
    if (!m->group) continue;
    const int delimiter = m->group->members.front().tag;
    int64_t entries = 0;
    while (i < fields.size() && fields[i].tag == delimiter) {
      ++entries;
      if (std::optional<Violation> v = readLevel(m->group->members, fields, i, delimiter)) return v;
    }
    if (entries != parseDecimalInt(value).value_or(-1))
      return violation(kIncorrectNumInGroup, tag, "Incorrect NumInGroup count for repeating group");
  }
  for (const Dictionary::Member& m : members) {
    if (!m.required || seen.count(m.tag) > 0) continue;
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
  std::vector<Parsed> fields;
  for (FieldCursor c = msg.cursor(); c.next();) {
    const std::optional<int64_t> tag = parseDecimalInt(c.field().tag());
    if (!tag || *tag <= 0 || *tag > std::numeric_limits<int>::max() ||
        c.field().text().find('=') == std::string_view::npos)
      return violation(kInvalidTagNumber, 0, "Invalid tag number");
    fields.push_back({static_cast<int>(*tag), c.field().value()});
  }
  const Dictionary::MessageDef* def = dictionary.message(msg.field("35"));
  if (def == nullptr) return violation(kInvalidMsgType, 35, "Invalid MsgType");
  for (const Parsed& f : fields) {
    const Dictionary::FieldDef* field = dictionary.field(f.tag);
    if (field == nullptr) return violation(kInvalidTagNumber, f.tag, "Invalid tag number");
    if (f.value.empty()) return violation(kTagWithoutValue, f.tag, "Tag specified without a value");
    if (!hasForm(field->type, f.value))
      return violation(kIncorrectDataFormat, f.tag, "Incorrect data format for value");
    if (!inEnumeration(*field, f.value))
      return violation(kValueOutOfRange, f.tag, "Value is incorrect (out of range) for this tag");
  }
  // A field where none of its kind may stand: one of the header or of this message elsewhere
  // is out of order, any other is not this message type's.
  auto misplaced = [&](int tag) {
    if (memberOf(dictionary.header(), tag) != nullptr || memberOf(def->members, tag) != nullptr ||
        memberOf(dictionary.trailer(), tag) != nullptr)
      return violation(kTagOutOfOrder, tag, "Tag specified out of required order");
    return violation(kTagNotDefinedForMessage, tag, "Tag not defined for this message type");
  };
  size_t i = 0;
  if (std::optional<Violation> v = readLevel(dictionary.header(), fields, i, 0)) return v;
  if (std::optional<Violation> v = readLevel(def->members, fields, i, 0)) return v;
  if (i < fields.size() && memberOf(dictionary.trailer(), fields[i].tag) == nullptr)
    return misplaced(fields[i].tag);
  if (std::optional<Violation> v = readLevel(dictionary.trailer(), fields, i, 0)) return v;
  if (i < fields.size()) return misplaced(fields[i].tag);
  return std::nullopt;
}

}  // namespace fix
