// Keeping the inbound sequence in step: the sequence check with gap detection, ResendRequests
// sent for gaps, answers to the counterparty's ResendRequests (marked copies and gap fills),
// and inbound SequenceResets.
#include <algorithm>
#include <mutex>

#include "engine.hpp"
#include "framing.hpp"
#include "log.hpp"

namespace fix {

namespace {

// Text that does not parse as a number counts as 0. For an EndSeqNo that reads as an open end in
// handleResendRequest.
int64_t numberOr0(std::string_view text) {
  return parseDecimalInt(text).value_or(0);
}

// Session-level messages are never resent: a resent Logon makes a counterparty drop the
// connection, and resent ResendRequests or Logouts would be acted on again. They are
// answered with gap fills, as every major engine does.
bool isAdministrative(std::string_view msgType) {
  return msgType == "0" || msgType == "1" || msgType == "2" || msgType == "3" || msgType == "4" ||
         msgType == "5" || msgType == "A";
}

}  // namespace

// InSeqNum holds the last inbound number accepted, so the next one due is one higher. A gap is not
// an error to the caller; a missing, unreadable or too low number is, the last unless the message
// is marked 43=Y.
Error Engine::validateAndUpdateInSeq(LPSession& s, std::string_view msg) {
  std::string_view text = extractTag(msg, "34");
  if (text.empty()) return Error::make("missing MsgSeqNum (34) in message");
  std::optional<int64_t> inSeq = parseDecimalInt(text);
  if (!inSeq) return Error::format("invalid MsgSeqNum: {}", text);
  const int64_t expected = s.InSeqNum.load() + 1;
  // With InSeqNum at 5 and a message numbered 9, expected is 6 and end is 8: 6 to 8 are requested
  // and InSeqNum jumps to 9. Message 10 is then in step, and the resent 6 to 8 come in below the
  // count.
  if (*inSeq > expected) {
    logf("[FIX] Sequence gap detected for {}: expected {}, got {}", s.ID, expected, *inSeq);
    const int64_t end = *inSeq - 1;
    // The request goes out from a task, so the caller does not wait for the write. The task holds
    // the session by reference, so the session must outlive it.
    tasks.spawn(
        [this, &s, expected, end](std::stop_token) { sendResendRequest(s, expected, end); });
    s.InSeqNum = *inSeq;
    saveSequenceNumbers(s);
    return {};
  }
  if (*inSeq == expected) {
    s.InSeqNum = *inSeq;
    saveSequenceNumbers(s);
    return {};
  }
  // A marked copy leaves InSeqNum alone, so a replay cannot move the count back.
  if (containsTag(msg, "43", "Y")) {
    logf("[FIX] Received resent message {} (PossDupFlag=Y)", *inSeq);
    return {};
  }
  return Error::format("sequence number too low: expected {}, got {} (no PossDupFlag)", expected,
                       *inSeq);
}

Error Engine::sendResendRequest(LPSession& s, int64_t beginSeqNo, int64_t endSeqNo) {
  StreamPtr conn;
  {
    // The lock covers only the copy of the pointer: send takes the gateway lock itself for the
    // number, so it must be free again by then.
    std::shared_lock lock(mu);
    conn = s.runtime->conn;
  }
  if (!conn) return Error::make("connection not available");
  SendOutcome sent = send(s, conn,
                          Outgoing{.msgType = "2",
                                   .ownFields = fmt::format("7={}\x01"
                                                            "16={}\x01",
                                                            beginSeqNo, endSeqNo)});
  if (sent.err) return sent.err;
  logf("[FIX] Sent ResendRequest to {}: SeqNum={}, BeginSeqNo={}, EndSeqNo={}", s.Name, sent.seqNum,
       beginSeqNo, endSeqNo);
  return {};
}

void Engine::handleResendRequest(LPSession& s, std::string_view msg) {
  int64_t beginSeqNo = numberOr0(extractTag(msg, "7"));
  int64_t endSeqNo = numberOr0(extractTag(msg, "16"));
  logf("[FIX] Received ResendRequest from {}: BeginSeqNo={}, EndSeqNo={}", s.Name, beginSeqNo,
       endSeqNo);
  StreamPtr conn;
  {
    std::shared_lock lock(mu);
    conn = s.runtime->conn;
  }
  if (!conn) return;
  // Nothing exists above the last number sent, so an EndSeqNo beyond it means "to the end"
  // (as 0 does); and nothing exists below 0. A hostile range cannot make the reader loop for
  // billions of numbers.
  const int64_t lastSent = s.OutSeqNum.load();
  // With 40 as the last number sent, a request for 38 to 0 covers 38, 39 and 40; one that begins
  // at 45 gets no answer.
  if (endSeqNo == 0 || endSeqNo > lastSent) endSeqNo = lastSent;
  beginSeqNo = std::max<int64_t>(beginSeqNo, 0);

  for (int64_t seqNum = beginSeqNo; seqNum <= endSeqNo; ++seqNum) {
    std::optional<std::string> stored = getStoredMessage(s, seqNum);
    if (stored && !isAdministrative(extractTag(*stored, "35"))) {
      // Written directly rather than through send, so the copy keeps its old MsgSeqNum and takes
      // no new one.
      conn->write(addPossDupFlag(*stored), deadlineIn(timings.writeTimeout));
      logf("[FIX] Resent message {} to {}", seqNum, s.Name);
      continue;
    }
    if (stored) {
      logf("[FIX] Message {} is session-level, sending GapFill", seqNum);
    } else {
      logf("[FIX] Message {} not found, sending GapFill", seqNum);
    }
    // Each gap fill covers a single number, so three session-level messages in a row give three of
    // them.
    sendSequenceReset(s, conn, seqNum + 1);
  }
}

std::string addPossDupFlag(std::string_view msg) {
  std::string_view origSendingTime = extractTag(msg, "52");
  std::string out(msg);
  std::string from = "52=" + std::string(origSendingTime);
  size_t at = out.find(from);
  if (at != std::string::npos) {
    std::string to =
        "52=" + currentSendingTime() + SOH + "43=Y" + SOH + "122=" + std::string(origSendingTime);
    // With a stored time T0 and the present time T1, 52=T0 becomes 52=T1, 43=Y, 122=T0. The body
    // grows, so tags 9 and 10 no longer match it.
    out.replace(at, from.size(), to);
  }

  // BodyLength and CheckSum made right for the new text.
  std::string_view view(out);
  std::string_view lengthValue = extractTag(view, "9");
  size_t checksumAt = view.rfind("10=");
  if (lengthValue.empty() || checksumAt == std::string_view::npos) return out;
  // The value is a view into the same buffer, so the pointer difference is its offset.
  size_t valueAt = static_cast<size_t>(lengthValue.data() - view.data());
  // The body starts after the SOH that ends tag 9. In 8=FIX.4.4|9=5|35=0|10=..., with | for SOH,
  // valueAt is 12, bodyStart 14 and checksumAt 19, which gives length 5.
  size_t bodyStart = valueAt + lengthValue.size() + 1;
  if (bodyStart > checksumAt) return out;
  std::string rebuilt;
  rebuilt.reserve(out.size() + 8);
  rebuilt.append(view.substr(0, valueAt));
  rebuilt.append(std::to_string(checksumAt - bodyStart));
  rebuilt.append(
      view.substr(valueAt + lengthValue.size(), checksumAt - valueAt - lengthValue.size()));
  // The sum covers the text before tag 10, new length included, so it has to come last. It is
  // padded to three digits: 7 is written as 007.
  rebuilt.append(fmt::format("10={:03d}", calculateChecksum(rebuilt))).push_back(SOH);
  return rebuilt;
}

// Takes the number after the one being filled: 13 sends 34=12 and 36=13. It bypasses send, so
// OutSeqNum does not move.
Error Engine::sendSequenceReset(LPSession& s, const StreamPtr& conn, int64_t newSeqNo) {
  const int64_t seqNum = newSeqNo - 1;
  const std::string now = currentSendingTime();
  std::string body = fmt::format(
      "35=4\x01"
      "49={}\x01"
      "56={}\x01"
      "34={}\x01"
      "43=Y\x01"
      "52={}\x01"
      "122={}\x01"
      "123=Y\x01"
      "36={}\x01",
      s.SenderCompID, s.TargetCompID, seqNum, now, now, newSeqNo);
  IoResult r = conn->write(buildMessage(s.BeginString, body), deadlineIn(timings.writeTimeout));
  if (r.err) return r.err;
  logf("[FIX] Sent SequenceReset to {}: SeqNum={}, NewSeqNo={}, GapFill={}", s.Name, seqNum,
       newSeqNo, true);
  return {};
}

void Engine::handleSequenceReset(LPSession& s, std::string_view msg) {
  const int64_t newSeqNo = numberOr0(extractTag(msg, "36"));
  const bool gapFill = containsTag(msg, "123", "Y");
  logf("[FIX] Received SequenceReset from {}: NewSeqNo={}, GapFill={}", s.Name, newSeqNo, gapFill);
  // A gap fill only moves the count forward, while a plain reset sets it either way. NewSeqNo is
  // the next number due, so 12 stores 11 and validateAndUpdateInSeq then expects 12.
  if (!gapFill || s.InSeqNum.load() < newSeqNo) {
    s.InSeqNum = newSeqNo - 1;
    saveSequenceNumbers(s);
  }
}

}  // namespace fix
