// Keeping the inbound sequence in step: the sequence check with gap detection, ResendRequests
// sent for gaps, answers to the counterparty's ResendRequests (marked copies and gap fills),
// and inbound SequenceResets.
#include <algorithm>
#include <mutex>
#include <utility>

#include "log.hpp"
#include "session/engine.hpp"
#include "wire/framing.hpp"
#include "wire/sequence_math.hpp"

namespace fix {

namespace {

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

Error Engine::validateAndUpdateInSeq(LPSession& s, std::string_view msg,
                                     const RemovedFileLook* look) {
  std::string_view text = extractTag(msg, "34");
  if (text.empty()) return Error::make(ErrorCode::kProtocol, "missing MsgSeqNum (34) in message");
  std::optional<int64_t> inSeq = parseDecimalInt(text);
  if (!inSeq) return Error::format(ErrorCode::kProtocol, "invalid MsgSeqNum: {}", text);
  const InboundCheck check = checkInbound(s.InSeqNum.load(), *inSeq);
  switch (check.verdict) {
    case InboundVerdict::kOutOfRange:
      return Error::format(ErrorCode::kProtocol, "MsgSeqNum out of range: {}", *inSeq);
    case InboundVerdict::kGap:
      logf("[FIX] Sequence gap detected for {}: expected {}, got {}", s.ID, check.expected, *inSeq);
      requestResend(s, check.gap);
      [[fallthrough]];
    case InboundVerdict::kInOrder:
      s.InSeqNum = *inSeq;
      saveSequenceNumbers(s, look);
      return {};
    case InboundVerdict::kBelow:
      if (!containsTag(msg, "43", "Y")) break;
      logf("[FIX] Received resent message {} (PossDupFlag=Y)", *inSeq);
      return {};
  }
  return Error::format(ErrorCode::kProtocol,
                       "sequence number too low: expected {}, got {} (no PossDupFlag)",
                       check.expected, *inSeq);
}

void Engine::requestResend(LPSession& s, SeqRange gap) {
  SessionRuntime& rt = *s.runtime;
  {
    std::lock_guard lock(rt.resendMu);
    rt.pendingResend = mergeRanges(rt.pendingResend, gap);
    if (rt.resendTaskRunning) return;  // it takes the merged range next
    rt.resendTaskRunning = true;
  }
  // The request goes out from a task, so that the reader goes straight on with the next message
  // even when the write has to wait. One task per session at most: however many gaps a peer
  // makes, the work waiting for the send lock stays one request.
  Error started = tasks.spawn([this, &s](std::stop_token stop) {
    SessionRuntime& r = *s.runtime;
    for (;;) {
      SeqRange range;
      {
        std::lock_guard lock(r.resendMu);
        if (r.pendingResend.empty() || stop.stop_requested()) {
          r.resendTaskRunning = false;
          return;
        }
        range = std::exchange(r.pendingResend, SeqRange{});
      }
      // As for a single request, a failed one is not retried: the gap is behind InSeqNum.
      (void)sendResendRequest(s, range.first, range.last);
    }
  });
  if (started) {
    std::lock_guard lock(rt.resendMu);
    rt.resendTaskRunning = false;  // the range waits for the next gap's attempt
    logf("[FIX] Cannot start the ResendRequest task for {}: {}", s.Name, started);
  }
}

void Engine::dropPendingResend(LPSession& s) {
  std::lock_guard lock(s.runtime->resendMu);
  s.runtime->pendingResend = {};
}

Error Engine::sendResendRequest(LPSession& s, int64_t beginSeqNo, int64_t endSeqNo) {
  StreamPtr conn;
  {
    std::shared_lock lock(mu);
    conn = s.runtime->conn;
  }
  if (!conn) return Error::make(ErrorCode::kClosed, "connection not available");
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
  std::stop_token connectionEnded;
  {
    std::shared_lock lock(mu);
    conn = s.runtime->conn;
    connectionEnded = s.runtime->connectionEnded.get_token();
  }
  if (!conn) return;
  // Nothing exists above the last number sent, so an EndSeqNo beyond it means "to the end" (as
  // 0 does); nothing exists below 0. The range can still be huge (a restart with a high
  // number and an empty store): the answer ends with its connection, at a failed write, and
  // when the gateway goes.
  const SeqRange range = resendAnswerRange(beginSeqNo, endSeqNo, s.OutSeqNum.load());
  if (range.empty()) return;
  const std::stop_token shutdown = shutdownToken();
  for (int64_t seqNum = range.first;; ++seqNum) {
    if (connectionEnded.stop_requested() || shutdown.stop_requested()) return;
    std::optional<std::string> stored = getStoredMessage(s, seqNum);
    Error written;
    if (stored && !isAdministrative(extractTag(*stored, "35"))) {
      written = conn->write(addPossDupFlag(*stored), deadlineIn(timings.writeTimeout)).err;
      if (!written) logf("[FIX] Resent message {} to {}", seqNum, s.Name);
    } else {
      if (stored) {
        logf("[FIX] Message {} is session-level, sending GapFill", seqNum);
      } else {
        logf("[FIX] Message {} not found, sending GapFill", seqNum);
      }
      written = sendSequenceReset(s, conn, seqNum + 1);
    }
    // A write that failed leaves the connection unusable (a message cut part way, or a peer
    // that no longer reads); the reader finds out on its next read.
    if (written) {
      logf("[FIX] Stopped answering ResendRequest from {} at {}: {}", s.Name, seqNum, written);
      return;
    }
    if (seqNum == range.last) return;  // before the increment, which could pass the top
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
    out.replace(at, from.size(), to);
  }

  // BodyLength and CheckSum made right for the new text.
  std::string_view view(out);
  std::string_view lengthValue = extractTag(view, "9");
  size_t checksumAt = view.rfind("10=");
  if (lengthValue.empty() || checksumAt == std::string_view::npos) return out;
  size_t valueAt = static_cast<size_t>(lengthValue.data() - view.data());
  size_t bodyStart = valueAt + lengthValue.size() + 1;
  if (bodyStart > checksumAt) return out;
  std::string rebuilt;
  rebuilt.reserve(out.size() + 8);
  rebuilt.append(view.substr(0, valueAt));
  rebuilt.append(std::to_string(checksumAt - bodyStart));
  rebuilt.append(
      view.substr(valueAt + lengthValue.size(), checksumAt - valueAt - lengthValue.size()));
  rebuilt.append(fmt::format("10={:03d}", calculateChecksum(rebuilt))).push_back(SOH);
  return rebuilt;
}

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
  if (!isSoundSeqNum(newSeqNo)) {
    logf("[FIX] Ignoring SequenceReset from {}: NewSeqNo out of range: {}", s.Name, newSeqNo);
    return;
  }
  if (std::optional<int64_t> last = lastAcceptedAfterReset(s.InSeqNum.load(), newSeqNo, gapFill)) {
    s.InSeqNum = *last;
    saveSequenceNumbers(s);
  }
}

}  // namespace fix
