// Received application messages as they are, for a program's onMessage; the answer to a
// message type that nobody takes when the session is asked to give one; full books; the
// check against a data dictionary; and the strict sequence rule.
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

bool Session::rejectedByDictionary(const StreamPtr& conn, const MessageView& msg,
                                   ReadBatch& batch) {
  std::call_once(dictionaryRead_, [&] {
    auto load = [&](const std::string& path) -> std::shared_ptr<const Dictionary> {
      Result<std::shared_ptr<const Dictionary>> d = Dictionary::load(path);
      if (!d.err) return std::move(d.value).get();
      logf("[FIX] Cannot read the dictionary of {}, messages go unchecked: {}", config_.Name,
           d.err);
      return nullptr;
    };
    std::shared_ptr<const Dictionary> application = load(config_.Dictionary);
    if (!application) return;
    std::shared_ptr<const Dictionary> transport =
        config_.TransportDictionary.empty() ? application : load(config_.TransportDictionary);
    if (!transport) return;
    dictionary_ = std::move(application);
    transportDictionary_ = std::move(transport);
  });
  if (!dictionary_) return false;
  // A Reject is never answered with a Reject: two engines could go on for ever.
  const std::string_view msgType = msg.field("35");
  if (msgType == "3") return false;
  std::optional<Violation> v = validateMessage(*transportDictionary_, *dictionary_, msg);
  if (!v) return false;
  deliverStaged(batch);
  batch.flush();
  const std::string_view refSeqNum = msg.field("34");
  std::string fields;
  if (!refSeqNum.empty()) fields.append("45=").append(refSeqNum).push_back(SOH);
  if (v->refTag > 0) fields += fmt::format("371={}\x01", v->refTag);
  if (!msgType.empty() && msgType.find(SOH) == std::string_view::npos)
    fields.append("372=").append(msgType).push_back(SOH);
  fields += fmt::format(
      "373={}\x01"
      "58={}\x01",
      v->reason, v->text);
  SendOutcome sent = send(conn, Outgoing{.msgType = "3", .ownFields = std::move(fields)});
  if (sent.err) {
    logf("[FIX] Reject to {} failed: {}", config_.Name, sent.err);
    return true;
  }
  logf("[FIX] Sent Reject to {}: RefSeqNum={}, RefTagID={}, Reason={}, Text={}, SeqNum={}",
       config_.Name, refSeqNum, v->refTag, v->reason, v->text, sent.seqNum);
  return true;
}

bool Session::endedForLowNumber(const StreamPtr& conn, const MessageView& msg, ReadBatch& batch) {
  const std::optional<int64_t> received = parseDecimalInt(msg.field("34"));
  const int64_t expected = inSeqNum_.load() + 1;
  if (!received || *received >= expected || msg.hasField("43", "Y")) return false;
  // A counterparty that started its numbers again without saying so would have every message
  // taken as new: the standard ends the session instead.
  const std::string text =
      fmt::format("MsgSeqNum too low, expecting {} but received {}", expected, *received);
  endSessionFor(conn, text, batch);
  return true;
}

void Session::endSessionFor(const StreamPtr& conn, const std::string& text, ReadBatch& batch) {
  deliverStaged(batch);
  batch.flush();
  logf("[FIX] {} from {}; ending the session", text, config_.Name);
  disconnectFrom(conn, text, false, text);
}

}  // namespace fix
