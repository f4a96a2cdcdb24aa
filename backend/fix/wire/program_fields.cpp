/*
 * Checks the fields a program adds to a message and turns them into wire text. checkExtraFields
 * first applies checkProgramFields, then refuses the tags that the request of that MsgType writes
 * itself. The text comes from extraHeaderFields or programWireFields, and both hand it to
 * writeApplVerID, which edits it in place. Those two return no error, so the checks have to run
 * before them. No state is kept between calls.
 */
#include "wire/program_fields.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include <fmt/format.h>

namespace fix {

namespace {

constexpr int kSessionOwnedTags[] = {8, 9, 35, 49, 56, 34, 52, 10, 43, 122};
constexpr int kApplVerID = 1128;

// What each request writes itself, whether or not this one carries it.
std::initializer_list<int> requestTags(std::string_view msgType) {
  // static matters here: the numbers behind an initializer_list live only as long as the list
  // first made from them, so with plain locals the returned copy would point at dead storage.
  static constexpr std::initializer_list<int> kNewOrder = {11, 1, 55, 54, 60, 38, 40, 44, 99, 59};
  static constexpr std::initializer_list<int> kCancel = {41, 11, 37, 1, 55, 54, 60, 38};
  static constexpr std::initializer_list<int> kReplace = {41, 11, 37, 1,  55, 54,
                                                          60, 38, 40, 44, 99, 59};
  static constexpr std::initializer_list<int> kStatus = {11, 37, 1, 55, 54};
  static constexpr std::initializer_list<int> kPositions = {710, 724, 1, 581, 715, 60, 55};
  static constexpr std::initializer_list<int> kTrades = {568, 569, 55};
  if (msgType == "D") return kNewOrder;
  if (msgType == "F") return kCancel;
  if (msgType == "G") return kReplace;
  if (msgType == "H") return kStatus;
  if (msgType == "AN") return kPositions;
  if (msgType == "AD") return kTrades;
  // Another MsgType has an empty list, so checkExtraFields refuses no tag on the request's
  // account.
  return {};
}

// `wire` (fields as they follow the header, the header's optional ones first) with the
// ApplVerID a program set written as the session's version wants it.
void writeApplVerID(std::string& wire, const FieldMap& fields, const ApplVersion& version) {
  const std::optional<std::string_view> given = fields.get(kApplVerID);
  if (!given) return;
  const std::string set = fmt::format("1128={}\x01", *given);
  // A header field: among the first ones, at a field's start.
  size_t at = 0;
  // Steps from field to field and compares only at a field's start, so 11128=9 is not taken for
  // 1128=9. A text without the field is left as it was.
  while (at < wire.size() && wire.compare(at, set.size(), set) != 0) {
    at = wire.find('\x01', at);
    if (at == std::string::npos) return;
    ++at;
  }
  if (at >= wire.size()) return;
  // Given FIX.5.0SP2 the code is 9: with a session default of 9 the field is erased, with a
  // default of 7 it becomes 1128=9. A value that is neither name nor code stays as given.
  const std::string code = applVerIDCode(*given).value_or(std::string(*given));
  if (code == version.defaultApplVerID)
    wire.erase(at, set.size());
  else
    wire.replace(at, set.size(), fmt::format("1128={}\x01", code));
}

}  // namespace

std::optional<std::string> applVerIDCode(std::string_view nameOrCode) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"FIX.4.2", "4"},    {"FIX.4.4", "6"},    {"FIX.5.0", "7"},
      {"FIX.5.0SP1", "8"}, {"FIX.5.0SP2", "9"},
  };
  for (const auto& [name, code] : kNames)
    if (nameOrCode == name) return std::string(code);
  // One or two digits count as a code without a look at the table, so codes it does not list pass
  // too. FIX.4.3 is neither and gives nullopt.
  const bool code = !nameOrCode.empty() && nameOrCode.size() <= 2 &&
                    std::all_of(nameOrCode.begin(), nameOrCode.end(),
                                [](char c) { return c >= '0' && c <= '9'; });
  if (code) return std::string(nameOrCode);
  return std::nullopt;
}

Error checkProgramFields(const FieldMap& fields, const ApplVersion& version) {
  if (Error e = fields.error()) return e;
  for (int tag : fields.tags()) {
    if (std::find(std::begin(kSessionOwnedTags), std::end(kSessionOwnedTags), tag) !=
        std::end(kSessionOwnedTags))
      return Error::format(ErrorCode::kConfiguration,
                           "field {}: written by the session itself, not by a program", tag);
  }
  if (const std::optional<std::string_view> applVerID = fields.get(kApplVerID)) {
    if (!version.fixt)
      return Error::make(ErrorCode::kConfiguration,
                         "field 1128: ApplVerID is for the messages of a FIXT.1.1 session");
    if (!applVerIDCode(*applVerID))
      return Error::format(ErrorCode::kConfiguration,
                           "field 1128: expected an ApplVerID code (\"9\") or name "
                           "(\"FIX.5.0SP2\"), not {}",
                           *applVerID);
  }
  return {};
}

Error checkExtraFields(const FieldMap& extra, std::string_view msgType,
                       const ApplVersion& version) {
  if (Error e = checkProgramFields(extra, version))
    return Error::wrap(e, "invalid extra field: {}", e);
  // The same tag can pass for one request and not for another: 44 is refused for D and G but
  // passes for F and H, whose lists lack it.
  const std::initializer_list<int> own = requestTags(msgType);
  for (int tag : extra.tags()) {
    if (std::find(own.begin(), own.end(), tag) != own.end())
      return Error::format(ErrorCode::kConfiguration,
                           "invalid extra field: field {}: written by the request itself, set it "
                           "there",
                           tag);
  }
  return {};
}

std::string extraHeaderFields(const FieldMap& extra, const ApplVersion& version) {
  std::string out;
  if (extra.empty()) return out;
  // Has to come before writeApplVerID, which looks for the ApplVerID in the text already written.
  extra.appendPart(out, FieldMap::Part::kHeader);
  writeApplVerID(out, extra, version);
  return out;
}

std::string programWireFields(const Message& message, const ApplVersion& version) {
  std::string out = message.wireFields();
  writeApplVerID(out, message, version);
  return out;
}

}  // namespace fix
