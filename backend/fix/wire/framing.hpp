// The tag=value wire layer: framing outbound messages (8, 9, body, 10), the SendingTime text,
// the text forms of the received-message reads, and the log form of a message. Everything works on
// views of the caller's bytes and keeps no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fixgw/error.hpp"
#include "fixgw/records.hpp"
#include "wire/message.hpp"

namespace fix {

// 8=<beginString>|9=<len>|<body>10=<sum>| ; the body is appended unexamined.
std::string buildMessage(std::string_view beginString, std::string_view body);

// The lookups, checks and split of MessageView (message.hpp) for code that holds text.
inline std::string_view extractTag(std::string_view msg, std::string_view tag) {
  return MessageView(msg).field(tag);
}
inline bool containsTag(std::string_view msg, std::string_view tag, std::string_view value) {
  return MessageView(msg).hasField(tag, value);
}
inline Error validateMessage(std::string_view msg) {
  return MessageView(msg).validate();
}
inline bool isCompleteMessage(std::string_view piece) {
  return MessageView(piece).complete();
}
std::vector<std::string_view> splitFIXMessages(std::string_view data);

// The message with every SOH shown as "|", other control bytes escaped (\r, \n, \x05) and
// invalid UTF-8 bytes as U+FFFD: one message is one log line whatever bytes it holds.
std::string formatFIXMessage(std::string_view msg);
void appendFIXMessageLogForm(std::string& out, std::string_view msg);

// UTC time as YYYYMMDD-HH:MM:SS.sss (always 21 characters, milliseconds truncated).
std::string formatSendingTime(WallTime t);
std::string currentSendingTime();

// The standard header every outbound body begins with: 35, 49, 56, 34, 52.
std::string standardHeader(std::string_view msgType, std::string_view senderCompID,
                           std::string_view targetCompID, int64_t seqNum,
                           std::string_view sendingTime);

}  // namespace fix
