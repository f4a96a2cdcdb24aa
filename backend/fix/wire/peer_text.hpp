// Text that came from a peer (a FIX counterparty, a proxy, a tick service) on its way into a
// log line or an error message. A peer chooses these bytes, so a carriage return, a line feed
// or any other control byte in them could end our line early and start a forged one after it;
// each is shown in a visible form instead (\r, \n, \t, \x05), so that one event stays one line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace fix {

// Length of the valid UTF-8 sequence at `p` (1 to 4), or 0 when the byte starts none.
size_t utf8SequenceLength(const unsigned char* p, size_t avail);

// True for the bytes that are shown escaped: C0 controls and DEL.
inline bool isControlByte(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

// Where the first control byte of `text` stands, or npos. Sixteen bytes at a time: every line
// the engine logs is looked through.
size_t findControlByte(std::string_view text);

// Appends `c` in its visible form: \r, \n, \t, or \xHH.
void appendEscapedByte(std::string& out, unsigned char c);

// What becomes of a byte that starts no valid UTF-8 sequence: shown as \xHH, as the log shows
// it, or replaced by U+FFFD, for where only valid UTF-8 may go (the status JSON).
enum class InvalidUtf8 { kEscape, kReplace };

// Appends `text` with every control byte (SOH included) escaped and every byte that does not
// start a valid UTF-8 sequence escaped or replaced; valid UTF-8 is copied as it is. Applied to
// its own result, it changes nothing more.
void appendPeerText(std::string& out, std::string_view text,
                    InvalidUtf8 invalid = InvalidUtf8::kEscape);
std::string escapePeerText(std::string_view text, InvalidUtf8 invalid = InvalidUtf8::kEscape);

// Formats as escapePeerText, without a copy of its own: logf("... {}", PeerText{value}).
struct PeerText {
  std::string_view text;
};

}  // namespace fix

template <>
struct fmt::formatter<fix::PeerText> : fmt::formatter<std::string_view> {
  auto format(const fix::PeerText& p, format_context& ctx) const {
    std::string shown;
    fix::appendPeerText(shown, p.text);
    return fmt::formatter<std::string_view>::format(shown, ctx);
  }
};
