// A data dictionary in QuickFIX's XML form (fields with their types and values, the header,
// the trailer, messages with their fields, groups and components), and the check of a received
// message against it: the first thing wrong, with the session reject reason the standard gives.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fixgw/error.hpp"
#include "wire/message.hpp"

namespace fix {

class Dictionary {
 public:
  struct Member;
  // A repeating group: its members in order; the first begins every entry.
  struct Group {
    std::vector<Member> members;
  };
  // A field of a message, header, trailer or group entry (components are laid out in place).
  struct Member {
    int tag = 0;
    bool required = false;
    std::shared_ptr<const Group> group;  // set for a NumInGroup field that counts a group
  };
  // The forms of value a field type takes; a type of none of these takes any text.
  enum class Form { kAny, kInteger, kDecimal, kChar, kBoolean, kTimestamp, kDate, kTimeOfDay };
  struct FieldDef {
    std::string name;
    std::string type;                           // INT, PRICE, CHAR, UTCTIMESTAMP, ...
    std::set<std::string, std::less<>> values;  // empty: any value of the type
    Form form = Form::kAny;                     // from the type
    bool multipleValues = false;                // values separated by spaces
  };
  struct MessageDef {
    std::string name;
    std::vector<Member> members;
  };

  Dictionary() = default;
  // The index points into the dictionary's own fields.
  Dictionary(const Dictionary&) = delete;
  Dictionary& operator=(const Dictionary&) = delete;

  // Reads the file; an error says what is wrong and where.
  static Result<std::shared_ptr<const Dictionary>> load(const std::string& path);

  const FieldDef* field(int tag) const;
  const MessageDef* message(std::string_view msgType) const;
  const std::vector<Member>& header() const { return header_; }
  const std::vector<Member>& trailer() const { return trailer_; }
  std::string_view beginString() const { return beginString_; }

 private:
  friend class DictionaryReader;
  std::string beginString_;
  // Fills byTag_ once the fields are read.
  void indexFields();

  std::map<int, FieldDef> fields_;
  // Every field by its tag, for the tags most dictionaries use, so that the check of each
  // received field is one load; those above go to the map.
  static constexpr int kFlatTags = 1 << 16;
  std::vector<const FieldDef*> byTag_;
  std::map<std::string, MessageDef, std::less<>> messages_;
  std::vector<Member> header_;
  std::vector<Member> trailer_;
};

// What is wrong with a received message: the session reject reason (373), the tag it is about
// (371; 0 for none) and the text for 58.
struct Violation {
  int reason = 0;
  int refTag = 0;
  std::string text;
};

// The first thing about `msg` that the dictionary does not allow: an unknown MsgType, a tag
// that is not a number or not defined, a field without a value, a value of the wrong form or
// outside its enumeration, a field not defined for the message type, one that appears twice,
// a header field after the body, a group whose count does not match its entries, a required
// field missing. nullopt for a valid message.
std::optional<Violation> validateMessage(const Dictionary& dictionary, const MessageView& msg);
// The same with a FIXT.1.1 session's two dictionaries, as QuickFIX's TransportDataDictionary and
// AppDataDictionary: the session-level messages (0, 1, 2, 3, 4, 5, A), the header and the
// trailer against `transport`, the other messages' bodies against `application`.
std::optional<Violation> validateMessage(const Dictionary& transport, const Dictionary& application,
                                         const MessageView& msg);

}  // namespace fix
