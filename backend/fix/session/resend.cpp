// Keeping the inbound sequence in step: the sequence check with gap detection, ResendRequests
// sent for gaps, answers to the counterparty's ResendRequests (marked copies and gap fills),
// and inbound SequenceResets.
#include <algorithm>
#include <mutex>
#include <utility>

#include "session/session.hpp"
#include "wire/field_values.hpp"
#include "wire/framing.hpp"
#include "wire/message.hpp"
#include "wire/session_level.hpp"

namespace fix {

namespace {

int64_t numberOr0(std::string_view text) {
  return parseDecimalInt(text).value_or(0);
}

}  // namespace

Error Session::checkInboundNumber(const MessageView& msg, const RemovedFileLook* look,
                                  bool* unsaved) {
  std::string_view text = msg.field("34");
  if (text.empty()) return Error::make(ErrorCode::kProtocol, "missing MsgSeqNum (34) in message");
  std::optional<int64_t> inSeq = parseDecimalInt(text);
  if (!inSeq) return Error::format(ErrorCode::kProtocol, "invalid MsgSeqNum: {}", text);
  const InboundCheck check = checkInbound(inSeqNum_.load(), *inSeq);
  switch (check.verdict) {
    case InboundVerdict::kOutOfRange:
      return Error::format(ErrorCode::kProtocol, "MsgSeqNum out of range: {}", *inSeq);
    case InboundVerdict::kGap:
      logf("[FIX] Sequence gap detected for {}: expected {}, got {}", config_.ID, check.expected,
           *inSeq);
      awaitGap(check.gap);
      noteGapsSaved(gaps_.add(check.gap));
      requestResend(check.gap);
      [[fallthrough]];
    case InboundVerdict::kInOrder:
      inSeqNum_ = *inSeq;
      if (unsaved != nullptr) {
        *unsaved = true;
      } else {
        // A message taken in outside a read (the Logon's answer) has no records to hold.
        markInboundDurable();
        (void)saveSequenceNumbers(look);
      }
      return {};
    case InboundVerdict::kBelow:
      if (!msg.hasField("43", "Y")) break;
      logf("[FIX] Received resent message {} (PossDupFlag=Y)", *inSeq);
      gapFilledUpTo(*inSeq);
      noteGapsSaved(gaps_.fill({*inSeq, *inSeq}));
      return {};
  }
  return Error::format(ErrorCode::kProtocol,
                       "sequence number too low: expected {}, got {} (no PossDupFlag)",
                       check.expected, *inSeq);
}

void Session::requestResend(SeqRange gap) {
  LockGuard lock(resendMu_);
  pendingResend_ = mergeRanges(pendingResend_, gap);
}

void Session::sendPendingResends() {
  // Sent between reads, so that the gaps of one read (however many a peer makes) go out as one
  // request.
  for (;;) {
    SeqRange range;
    {
      LockGuard lock(resendMu_);
      if (pendingResend_.empty()) return;
      range = takeResendChunk(std::exchange(pendingResend_, SeqRange{}));
    }
    if (range.empty()) continue;
    // A failed one is asked again after the next logon: the gap stays outstanding until its
    // messages, a gap fill or a reset settle it.
    (void)sendResendRequest(range.first, range.last);
  }
}

void Session::noteGapsSaved(const Error& e) {
  // A session without a store keeps its gaps in memory, as it already announced at start.
  if (memoryOnly_) return;
  if (e) {
    if (!gapsFailing_.exchange(true))
      logf("[FIX] Cannot save the outstanding gaps of {}: {}", config_.ID, e);
  } else if (gapsFailing_.load(std::memory_order_relaxed) && gapsFailing_.exchange(false)) {
    logf("[FIX] Saving the outstanding gaps of {} works again ({})", config_.ID, gaps_.path());
  }
}

void Session::askAgainForGaps() {
  for (SeqRange gap : gaps_.ranges()) {
    logf("[FIX] Messages {} to {} from {} are still missing, asking again", gap.first, gap.last,
         config_.Name);
    requestResend(gap);
  }
}

void Session::dropPendingResend() {
  LockGuard lock(resendMu_);
  pendingResend_ = {};
  chunkEnd_ = 0;
  chunkRest_ = {};
}

Error Session::sendResendRequest(int64_t beginSeqNo, int64_t endSeqNo) {
  StreamPtr conn = connection();
  if (!conn) return Error::make(ErrorCode::kClosed, "connection not available");
  SendOutcome sent = send(conn, Outgoing{.msgType = "2",
                                         .ownFields = fmt::format("7={}\x01"
                                                                  "16={}\x01",
                                                                  beginSeqNo, endSeqNo)});
  if (sent.err) return sent.err;
  logf("[FIX] Sent ResendRequest to {}: SeqNum={}, BeginSeqNo={}, EndSeqNo={}", config_.Name,
       sent.seqNum, beginSeqNo, endSeqNo);
  return {};
}

bool Session::staleSubscription(std::string_view stored) const {
  // A supervised session asks again for its quotes after each logon, under new MDReqIDs: a
  // copy of an older request would open the same subscription a second time at the provider.
  if (!supervised() || extractTag(stored, "35") != "V") return false;
  const std::string_view mdReqID = extractTag(stored, "262");
  ReaderLock lock(mu_);
  return mdSubscriptions_.count(std::string(mdReqID)) == 0;
}

bool Session::staleOrder(std::string_view stored) const {
  if (!config_.OrderResendMaxAge) return false;
  const std::string_view type = extractTag(stored, "35");
  if (type != "D" && type != "F" && type != "G") return false;
  std::optional<WallTime> sent = parseTransactTime(extractTag(stored, "52"));
  // An order whose age cannot be told is not old enough to be dropped on a guess.
  return sent && env_.clock->now() - *sent > *config_.OrderResendMaxAge;
}

void Session::answerResendRequest(const MessageView& msg) {
  int64_t beginSeqNo = numberOr0(msg.field("7"));
  int64_t endSeqNo = numberOr0(msg.field("16"));
  logf("[FIX] Received ResendRequest from {}: BeginSeqNo={}, EndSeqNo={}", config_.Name, beginSeqNo,
       endSeqNo);
  StreamPtr conn;
  std::stop_token connectionEnded;
  {
    ReaderLock lock(mu_);
    if (const Link* link = linkOf(state_)) {
      conn = link->stream;
      connectionEnded = link->ended.get_token();
    }
  }
  if (!conn) return;
  // Nothing exists above the last number sent, so an EndSeqNo beyond it means "to the end" (as
  // 0 does); nothing exists below 0. The range can still be huge (a restart with a high
  // number and an empty store): the answer ends with its connection, at a failed write, and
  // when the session goes.
  const SeqRange range = resendAnswerRange(beginSeqNo, endSeqNo, outSeqNum_.load());
  if (range.empty()) return;
  const std::stop_token shutdown = shutdown_.get_token();
  for (int64_t seqNum = range.first;; ++seqNum) {
    if (connectionEnded.stop_requested() || shutdown.stop_requested()) return;
    std::optional<std::string> stored = storedMessage(seqNum);
    Error written;
    if (stored && staleSubscription(*stored)) {
      logf("[FIX] Message {} is a MarketDataRequest renewed since, sending GapFill", seqNum);
      written = sendGapFill(conn, seqNum + 1);
    } else if (stored && staleOrder(*stored)) {
      logf("[FIX] Message {} is an order older than {}, sending GapFill", seqNum,
           describeDelay(*config_.OrderResendMaxAge));
      written = sendGapFill(conn, seqNum + 1);
    } else if (stored && !isSessionLevel(extractTag(*stored, "35"))) {
      written = send(conn, Outgoing{.ownFields = std::move(*stored),
                                    .numbering = Numbering::kCopy,
                                    .seqNum = seqNum})
                    .err;
      if (!written) logf("[FIX] Resent message {} to {}", seqNum, config_.Name);
    } else {
      if (stored) {
        logf("[FIX] Message {} is session-level, sending GapFill", seqNum);
      } else {
        logf("[FIX] Message {} not found, sending GapFill", seqNum);
      }
      written = sendGapFill(conn, seqNum + 1);
    }
    // A write that failed leaves the connection unusable (a message cut part way, or a peer
    // that no longer reads); the reader finds out on its next read.
    if (written) {
      logf("[FIX] Stopped answering ResendRequest from {} at {}: {}", config_.Name, seqNum,
           written);
      return;
    }
    if (seqNum == range.last) return;  // before the increment, which could pass the top
  }
}

std::string addPossDupFlag(std::string_view msg, std::string_view now) {
  std::string_view origSendingTime = extractTag(msg, "52");
  std::string out(msg);
  std::string from = "52=" + std::string(origSendingTime);
  size_t at = out.find(from);
  if (at != std::string::npos) {
    std::string to =
        "52=" + std::string(now) + SOH + "43=Y" + SOH + "122=" + std::string(origSendingTime);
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

Error Session::sendGapFill(const StreamPtr& conn, int64_t newSeqNo) {
  const int64_t seqNum = newSeqNo - 1;
  SendOutcome sent = send(conn, Outgoing{.msgType = "4",
                                         .ownFields = fmt::format("123=Y\x01"
                                                                  "36={}\x01",
                                                                  newSeqNo),
                                         .numbering = Numbering::kGapFill,
                                         .seqNum = seqNum});
  if (sent.err) return sent.err;
  logf("[FIX] Sent SequenceReset to {}: SeqNum={}, NewSeqNo={}, GapFill={}", config_.Name, seqNum,
       newSeqNo, true);
  return {};
}

void Session::handleSequenceReset(const MessageView& msg, const RemovedFileLook* look) {
  const int64_t newSeqNo = numberOr0(msg.field("36"));
  const bool gapFill = msg.hasField("123", "Y");
  logf("[FIX] Received SequenceReset from {}: NewSeqNo={}, GapFill={}", config_.Name, newSeqNo,
       gapFill);
  if (!isSoundSeqNum(newSeqNo)) {
    logf("[FIX] Ignoring SequenceReset from {}: NewSeqNo out of range: {}", config_.Name, newSeqNo);
    return;
  }
  // A gap fill within an awaited resend stands for messages that carried nothing to hand on.
  gapFilledUpTo(newSeqNo - 1);
  // What it settles of the gaps still outstanding: a gap fill the numbers from its own up to
  // NewSeqNo, a reset everything below NewSeqNo.
  if (gapFill) {
    if (std::optional<int64_t> own = parseDecimalInt(msg.field("34")))
      noteGapsSaved(gaps_.fill({*own, newSeqNo - 1}));
  } else {
    noteGapsSaved(gaps_.settleBelow(newSeqNo));
  }
  if (std::optional<int64_t> last = lastAcceptedAfterReset(inSeqNum_.load(), newSeqNo, gapFill)) {
    inSeqNum_ = *last;
    markInboundDurable();
    (void)saveSequenceNumbers(look);
  }
}

}  // namespace fix
