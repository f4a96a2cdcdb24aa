// Reading a QuickFIX-format XML dictionary with pugixml: fields by number, then the header,
// the trailer and the messages with their groups, components laid out where they are used.
#include "dictionary/dictionary.hpp"

#include <charconv>

#include <pugixml.hpp>

namespace fix {

namespace {

// Turns an XML dictionary into an immutable lookup structure that message validation reads.
// Dictionary::load parses the file and hands the root to a short-lived DictionaryReader, which
// fills the private tables in a fixed order: fields first, since members are resolved from names
// to tags, then components, header, trailer and messages. One recursive method lays out all of
// these, flattening components and nesting groups. The tag index is built last, as it holds
// pointers into the finished field map. The first error ends the load, so a caller gets a complete
// dictionary or none.
Dictionary::Form formOf(std::string_view type) {
  using Form = Dictionary::Form;
  if (type == "INT" || type == "LENGTH" || type == "SEQNUM" || type == "NUMINGROUP" ||
      type == "DAYOFMONTH" || type == "TAGNUM")
    return Form::kInteger;
  if (type == "FLOAT" || type == "PRICE" || type == "QTY" || type == "AMT" ||
      type == "PRICEOFFSET" || type == "PERCENTAGE")
    return Form::kDecimal;
  if (type == "CHAR") return Form::kChar;
  if (type == "BOOLEAN") return Form::kBoolean;
  if (type == "UTCTIMESTAMP") return Form::kTimestamp;
  if (type == "UTCDATEONLY" || type == "UTCDATE" || type == "LOCALMKTDATE") return Form::kDate;
  if (type == "UTCTIMEONLY") return Form::kTimeOfDay;
  // An unlisted type, a misspelt one included, is not an error: its fields then accept text of any
  // form.
  return Form::kAny;
}

// With this set, validation looks up each space-separated word in the enumeration, so "A B" passes
// when both A and B are listed.
bool takesMultipleValues(std::string_view type) {
  return type == "MULTIPLEVALUESTRING" || type == "MULTIPLESTRINGVALUE" ||
         type == "MULTIPLECHARVALUE";
}

}  // namespace

class DictionaryReader {
 public:
  explicit DictionaryReader(Dictionary& d) : d_(d) {}

  Error read(const pugi::xml_node& root) {
    const std::string type = root.attribute("type").as_string("FIX");
    // Major 4 and minor 4 with no type give "FIX.4.4"; type FIXT with 1 and 1 gives "FIXT.1.1".
    d_.beginString_ = type + "." + root.attribute("major").as_string() + "." +
                      root.attribute("minor").as_string();
    for (const pugi::xml_node& f : root.child("fields").children("field")) {
      // A missing or non-numeric number reads as 0 and is refused below, so the keys of fields_
      // are always positive.
      const int tag = f.attribute("number").as_int(0);
      const std::string name = f.attribute("name").as_string();
      if (tag <= 0 || name.empty())
        return Error::format(ErrorCode::kConfiguration, "field {}: needs a number and a name",
                             name.empty() ? "without a name" : name);
      Dictionary::FieldDef def{name, f.attribute("type").as_string(), {}};
      def.form = formOf(def.type);
      def.multipleValues = takesMultipleValues(def.type);
      for (const pugi::xml_node& v : f.children("value"))
        def.values.insert(v.attribute("enum").as_string());
      tags_[name] = tag;
      d_.fields_[tag] = std::move(def);
    }
    // Gathered before any member list is read, so a component may refer to one declared after it.
    for (const pugi::xml_node& c : root.child("components").children("component"))
      components_[c.attribute("name").as_string()] = c;
    if (Error e = members(root.child("header"), true, d_.header_, 0)) return e;
    if (Error e = members(root.child("trailer"), true, d_.trailer_, 0)) return e;
    for (const pugi::xml_node& m : root.child("messages").children("message")) {
      const std::string msgType = m.attribute("msgtype").as_string();
      if (msgType.empty())
        return Error::format(ErrorCode::kConfiguration, "message {}: no msgtype",
                             m.attribute("name").as_string());
      Dictionary::MessageDef def{m.attribute("name").as_string(), {}};
      if (Error e = members(m, true, def.members, 0))
        return Error::wrap(e, "message {}: {}", def.name, e);
      d_.messages_[msgType] = std::move(def);
    }
    return {};
  }

 private:
  // The members of `node` in order; `required` is false inside a component that is optional.
  Error members(const pugi::xml_node& node, bool required, std::vector<Dictionary::Member>& out,
                int depth) {
    // Components within components: a cycle would never end.
    if (depth > 32) return Error::make(ErrorCode::kConfiguration, "components nested too deep");
    for (const pugi::xml_node& child : node.children()) {
      const std::string kind = child.name();
      const std::string name = child.attribute("name").as_string();
      // A missing attribute counts as optional. A field marked Y inside a component marked N also
      // ends up optional, since `required` arrives false.
      const bool own = required && std::string_view(child.attribute("required").as_string()) == "Y";
      if (kind == "component") {
        auto it = components_.find(name);
        if (it == components_.end())
          return Error::format(ErrorCode::kConfiguration, "unknown component {}", name);
        // Same `out`, so the component's members land exactly where it was named, keeping the
        // order that group delimiters depend on.
        if (Error e = members(it->second, own, out, depth + 1)) return e;
        continue;
      }
      if (kind != "field" && kind != "group") continue;
      auto tag = tags_.find(name);
      if (tag == tags_.end())
        return Error::format(ErrorCode::kConfiguration, "unknown field {}", name);
      Dictionary::Member m{tag->second, own, nullptr};
      if (kind == "group") {
        auto group = std::make_shared<Dictionary::Group>();
        // An entry's fields are required within the entry, whether the group is or not.
        if (Error e = members(child, true, group->members, depth + 1)) return e;
        // Validation takes the first member as the delimiter of entries, so an empty group must
        // never get through.
        if (group->members.empty())
          return Error::format(ErrorCode::kConfiguration, "group {} has no fields", name);
        m.group = std::move(group);
      }
      out.push_back(std::move(m));
    }
    return {};
  }

  Dictionary& d_;
  std::map<std::string, int> tags_;
  // Handles into the parsed document, which must outlive the reader; load keeps both in one scope.
  std::map<std::string, pugi::xml_node> components_;
};

Result<std::shared_ptr<const Dictionary>> Dictionary::load(const std::string& path) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_file(path.c_str());
  if (!parsed)
    return Error::format(ErrorCode::kConfiguration, "{}: {} at byte {}", path, parsed.description(),
                         parsed.offset);
  const pugi::xml_node root = doc.child("fix");
  if (!root)
    return Error::format(ErrorCode::kConfiguration, "{}: not a FIX dictionary (no <fix>)", path);
  auto d = std::make_shared<Dictionary>();
  if (Error e = DictionaryReader(*d).read(root)) return Error::wrap(e, "{}: {}", path, e);
  // Only after a successful read: a field added later would be absent from the index.
  d->indexFields();
  return std::shared_ptr<const Dictionary>(std::move(d));
}

void Dictionary::indexFields() {
  for (const auto& [tag, def] : fields_) {
    // The map ascends by tag, so every later one is too large as well.
    if (tag >= kFlatTags) break;
    // Gaps fill with null: after tags 8 and 35 alone, the vector has 36 slots, two of them set.
    if (byTag_.size() <= static_cast<size_t>(tag)) byTag_.resize(static_cast<size_t>(tag) + 1);
    byTag_[static_cast<size_t>(tag)] = &def;
  }
}

const Dictionary::FieldDef* Dictionary::field(int tag) const {
  // Below the limit the index alone decides, without falling back to the map; negative tags go to
  // the map and find nothing.
  if (tag >= 0 && tag < kFlatTags)
    return static_cast<size_t>(tag) < byTag_.size() ? byTag_[static_cast<size_t>(tag)] : nullptr;
  auto it = fields_.find(tag);
  return it == fields_.end() ? nullptr : &it->second;
}

// The pointer is valid only while the dictionary lives; null means an unknown type.
const Dictionary::MessageDef* Dictionary::message(std::string_view msgType) const {
  auto it = messages_.find(msgType);
  return it == messages_.end() ? nullptr : &it->second;
}

}  // namespace fix
