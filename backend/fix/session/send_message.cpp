// A message a program built itself, sent through the one send path like the gateway's own
// requests: numbered, saved, stored for a resend, journaled, logged and written.
#include "fixgw/message.hpp"
#include "session/session.hpp"
#include "wire/program_fields.hpp"
#include "wire/session_level.hpp"

namespace fix {

namespace {

// Session-level messages belong to the session's own exchanges: a Logon, Logout, Heartbeat,
// TestRequest, ResendRequest or SequenceReset from a program would confuse both sides' state.
// A Reject is the one a program may send: its answer to a message it refuses itself.
bool sessionLevel(std::string_view msgType) {
  return isSessionLevel(msgType) && msgType != "3";
}

}  // namespace

Result<int64_t> Session::sendMessage(const Message& message) {
  if (Error e = message.error()) return Error::wrap(e, "invalid message: {}", e);
  if (sessionLevel(message.msgType()))
    return Error::format(ErrorCode::kConfiguration,
                         "invalid message: MsgType {} is session-level, sent by the session itself",
                         message.msgType());
  if (message.empty())
    return Error::make(ErrorCode::kConfiguration, "invalid message: it has no fields");
  if (Error e = checkProgramFields(message, applVersion()))
    return Error::wrap(e, "invalid message: {}", e);
  Result<StreamPtr> conn = loggedInConnection();
  if (conn.err) return conn.err;
  SendOutcome sent =
      sendRequest(*conn.value, message.msgType(), programWireFields(message, applVersion()));
  if (sent.err) {
    if (sent.seqNum == 0)
      return Error::wrap(sent.err, "failed to send message type {}: {}", message.msgType(),
                         sent.err);
    return Error::wrap(sent.err,
                       "message type {} with SeqNum {} not written: {}; it is kept for a resend "
                       "and may still reach the counterparty",
                       message.msgType(), sent.seqNum, sent.err);
  }
  logf("[FIX] Sent message type {} to {}: SeqNum={}", message.msgType(), config_.Name, sent.seqNum);
  return sent.seqNum;
}

}  // namespace fix
