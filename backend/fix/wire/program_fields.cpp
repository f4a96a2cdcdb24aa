#include "wire/program_fields.hpp"

#include <algorithm>
#include <initializer_list>

namespace fix {

namespace {

constexpr int kSessionOwnedTags[] = {8, 9, 35, 49, 56, 34, 52, 10, 43, 122};

// What each request writes itself, whether or not this one carries it.
std::initializer_list<int> requestTags(std::string_view msgType) {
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
  return {};
}

}  // namespace

Error checkProgramFields(const FieldMap& fields) {
  if (Error e = fields.error()) return e;
  for (int tag : fields.tags()) {
    if (std::find(std::begin(kSessionOwnedTags), std::end(kSessionOwnedTags), tag) !=
        std::end(kSessionOwnedTags))
      return Error::format(ErrorCode::kConfiguration,
                           "field {}: written by the session itself, not by a program", tag);
  }
  return {};
}

Error checkExtraFields(const FieldMap& extra, std::string_view msgType) {
  if (Error e = checkProgramFields(extra)) return Error::wrap(e, "invalid extra field: {}", e);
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

std::string withExtraFields(std::string standard, const FieldMap& extra) {
  if (extra.empty()) return standard;
  std::string out;
  extra.appendPart(out, FieldMap::Part::kHeader);
  out += standard;
  extra.appendPart(out, FieldMap::Part::kBody);
  return out;
}

}  // namespace fix
