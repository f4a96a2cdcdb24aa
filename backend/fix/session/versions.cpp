// What a session's FIX version asks of its logon: DefaultApplVerID on a FIXT.1.1 Logon, and an
// answer under the session's own BeginString, else the logon is refused.
#include "session/session.hpp"
#include "wire/framing.hpp"

namespace fix {

std::string versionLogonFields(const SessionConfig& c) {
  if (c.DefaultApplVerID.empty()) return {};
  return "1137=" + c.DefaultApplVerID + SOH;
}

Error Session::checkLogonBeginString(const StreamPtr& conn, const MessageView& answer) {
  const std::string_view received = answer.field("8");
  if (received == config_.BeginString || !answer.hasField("35", "A")) return {};
  // A counterparty that speaks another version would read our messages by other rules: the
  // standard has the Logon refused with a Logout, and the connection closed.
  const std::string text =
      fmt::format("Incorrect BeginString: expected {}, received {}", config_.BeginString, received);
  SendOutcome sent =
      send(conn, Outgoing{.msgType = "5", .ownFields = "58=" + text + SOH, .store = false});
  if (sent.err) logf("[FIX] Logout to {} failed: {}", config_.Name, sent.err);
  return Error::format(ErrorCode::kRefused, "logon answer with BeginString {} (expected {})",
                       received, config_.BeginString);
}

}  // namespace fix
