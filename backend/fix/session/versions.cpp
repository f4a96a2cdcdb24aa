// What a session's FIX version asks of it: DefaultApplVerID on a FIXT.1.1 Logon, and every
// message from the counterparty under the session's own BeginString, the Logon's answer and
// every message after it, else the session is refused or ended.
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

ApplVersion Session::applVersion() const {
  return ApplVersion{config_.BeginString == "FIXT.1.1", config_.DefaultApplVerID};
}

bool Session::endedForBeginString(const StreamPtr& conn, const MessageView& msg, ReadBatch& batch) {
  const std::string_view received = msg.field("8");
  if (received == config_.BeginString) return false;
  // Read by the rules of another version, its fields could mean other things: the standard
  // has the session ended with a Logout, and the message is neither counted nor dispatched.
  const std::string text =
      fmt::format("Incorrect BeginString: expected {}, received {}", config_.BeginString, received);
  endSessionFor(conn, text, batch);
  return true;
}

}  // namespace fix
