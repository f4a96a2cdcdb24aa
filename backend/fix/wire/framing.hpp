// The tag=value wire layer: framing outbound messages (8, 9, body, 10), the SendingTime text,
// single-field lookups on received messages, frame validation, cutting a byte stream into
// whole messages, and the log form of a message. Everything works on views of the caller's
// bytes and keeps no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fixgw/error.hpp"
#include "fixgw/records.hpp"

namespace fix {

inline constexpr char SOH = '\x01';

// 8=<beginString>|9=<len>|<body>10=<sum>| ; the body is appended unexamined.
std::string buildMessage(std::string_view beginString, std::string_view body);
// Byte sum modulo 256.
int calculateChecksum(std::string_view text);

// The value of the first field with this tag (a field begins at 0 or right after an SOH);
// empty when absent. The view points into `msg`.
std::string_view extractTag(std::string_view msg, std::string_view tag);
// True when the complete field tag=value followed by SOH stands anywhere in `msg`.
bool containsTag(std::string_view msg, std::string_view tag, std::string_view value);

// What the split learns of a message on its one pass through it, so that the CheckSum check
// need not pass over the bytes again. Positions are within the message; npos when unknown.
struct FrameFacts {
  size_t checksumTag = std::string_view::npos;  // where the "10=" that ended the split begins
  size_t firstSohOne = std::string_view::npos;  // the first SOH followed by '1' before it
  int byteSum = 0;                              // calculateChecksum of the bytes before checksumTag
};

// `facts`, when given, must come from the split of this very message; the result is the same
// as without them, one pass sooner.
Error validateChecksum(std::string_view msg, const FrameFacts* facts = nullptr);
Error validateBodyLength(std::string_view msg);
// CheckSum first, then BodyLength; each wrapped with its own prefix.
Error validateMessage(std::string_view msg, const FrameFacts* facts = nullptr);

// Cuts `data` into pieces: complete messages ("8=FIX" through the SOH after a "10=" field),
// then possibly one unfinished trailing piece. Leading garbage is dropped. Appends views into
// `data` to `out` (which is cleared first).
void splitFIXMessages(std::string_view data, std::vector<std::string_view>& out);
std::vector<std::string_view> splitFIXMessages(std::string_view data);
// The same pieces, each with what the split learnt of it (nothing for a trailing piece that
// is not a message it completed).
struct FramedPiece {
  std::string_view text;
  FrameFacts facts;
};
void splitFIXMessages(std::string_view data, std::vector<FramedPiece>& out);
// True when the piece ends with a CheckSum field and its SOH.
bool isCompleteMessage(std::string_view piece);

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

// A decimal integer: optional leading '+' or '-', then digits only, within int64.
std::optional<int64_t> parseDecimalInt(std::string_view text);

}  // namespace fix
