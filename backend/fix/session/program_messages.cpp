// Received application messages as they are, for a program's onMessage; the answer to a
// message type that nobody takes when the session is asked to give one; and full books.
#include "handlers/handlers.hpp"
#include "session/session.hpp"

namespace fix {

void Session::passToProgram(const MessageView& msg, ReadBatch& batch) {
  // A Reject is the session's own business, and reaches the program as onSessionReject.
  if (!sink_.takesMessages() || msg.hasField("35", "3")) return;
  // The program sees the messages in order with the records of those before, and a message
  // only once its number is saved: one it saw must not come again after a restart as new.
  deliverStaged(batch);
  batch.flush();
  sink_.message(config_.ID, msg);
}

void Session::answerUnsupported(const StreamPtr& conn, Handler handler, const MessageView& msg,
                                ReadBatch& batch) {
  if (!config_.RejectUnknownTypes || !isUnknownTypeHandler(handler) || sink_.takesMessages())
    return;
  const std::string_view msgType = msg.field("35");
  if (msgType.empty()) return;  // nothing to name in RefMsgType
  // The send may wait for a lock or the network.
  deliverStaged(batch);
  batch.flush();
  std::string fields;
  if (const std::string_view seq = msg.field("34"); !seq.empty())
    fields.append("45=").append(seq).push_back(SOH);
  fields.append("372=").append(msgType).push_back(SOH);
  fields.append(
      "380=3\x01"
      "58=Unsupported Message Type\x01");
  SendOutcome sent = send(conn, Outgoing{.msgType = "j", .ownFields = std::move(fields)});
  if (sent.err) {
    logf("[FIX] BusinessMessageReject to {} failed: {}", config_.Name, sent.err);
    return;
  }
  logf("[FIX] Sent BusinessMessageReject to {}: RefMsgType={}, Reason=3, SeqNum={}", config_.Name,
       msgType, sent.seqNum);
}

void Session::updateBooks(const MessageView& msg, ReadBatch& batch) {
  if (config_.BookDepth <= 0) return;
  if (!books_) books_ = std::make_unique<OrderBooks>(static_cast<size_t>(config_.BookDepth));
  books_->apply(msg, config_.ID, batch.arrivedAt.value_or(env_.clock->now()), changedBooks_);
  for (Book& book : changedBooks_)
    batch.staged.push_back({Record(std::move(book)), Delivery::kTryAndReport});
  changedBooks_.clear();
}

}  // namespace fix
