// Sequence numbers, the sent-message store and the one send path every outbound message takes.
#include <mutex>

#include "session/session.hpp"
#include "wire/framing.hpp"

namespace fix {

void Session::loadSequenceNumbers() {
  StoredNumbers numbers{outSeqNum_.load(), inSeqNum_.load()};
  std::string error;
  switch (readSequenceFile(seqFile_.fileSystem(), seqFile_.path(), numbers, &error)) {
    case LoadOutcome::kFailed:
      // The numbers stay where they are (0 at start-up), but never silently: a store that
      // cannot be read is the one case where numbers already used may be used again.
      logf("[FIX] Cannot load sequence numbers for {}: {}", config_.ID, error);
      return;
    case LoadOutcome::kMissing:
      logf("[FIX] No stored sequence numbers for {}, starting fresh", config_.ID);
      outSeqNum_ = 0;
      inSeqNum_ = 0;
      durableInSeqNum_ = 0;
      return;
    case LoadOutcome::kUnchanged:
      return;
    case LoadOutcome::kLoaded:
      outSeqNum_ = numbers.out;
      inSeqNum_ = numbers.in;
      durableInSeqNum_ = numbers.in;
      logf("[FIX] Loaded sequence numbers for {}: Out={}, In={}", config_.ID, numbers.out,
           numbers.in);
      return;
  }
}

void Session::saveSequenceNumbers(const RemovedFileLook* look) {
  Error e = seqFile_.save(
      [&] {
        const int64_t in = inSeqNum_.load();
        return std::pair<int64_t, int64_t>(
            outSeqNum_.load(), env_.durable ? std::min(in, durableInSeqNum_.load()) : in);
      },
      look);
  // The numbers go on in memory either way; what must not happen is a store that fails
  // unnoticed, to give the numbers back from an old file at the next start.
  if (e) {
    if (!saveFailing_.exchange(true))
      logf("[FIX] Cannot save sequence numbers for {}: {}", config_.ID, e);
  } else if (saveFailing_.load(std::memory_order_relaxed) && saveFailing_.exchange(false)) {
    logf("[FIX] Saving sequence numbers for {} works again ({})", config_.ID, seqFile_.path());
  }
}

void Session::markInboundDurable() {
  const int64_t in = inSeqNum_.load();
  std::lock_guard lock(awaitedGapMu_);
  durableInSeqNum_ = awaitedGap_.empty() ? in : std::min(in, awaitedGap_.first - 1);
}

void Session::awaitGap(SeqRange gap) {
  if (!env_.durable) return;
  std::lock_guard lock(awaitedGapMu_);
  awaitedGap_ = awaitedGap_.empty() ? gap : mergeRanges(awaitedGap_, gap);
}

void Session::gapFilledUpTo(int64_t seqNum) {
  std::lock_guard lock(awaitedGapMu_);
  if (!awaitedGap_.empty() && seqNum >= awaitedGap_.last) awaitedGap_ = {};
}

void Session::resetSequenceNumbers() {
  outSeqNum_ = 0;
  inSeqNum_ = 0;
  durableInSeqNum_ = 0;
  gapFilledUpTo(kMaxSeqNum);
  {
    std::unique_lock lock(storeMu_);
    msgStore_.clear();
  }
  orders_.forgetSequenceNumbers();
  saveSequenceNumbers();
  logf("[FIX] Reset sequence numbers for {}", config_.ID);
}

void Session::storeMessage(int64_t seqNum, std::string msg) {
  std::unique_lock lock(storeMu_);
  journal_.append(seqNum, msg);
  msgStore_[seqNum] = std::move(msg);
}

std::optional<std::string> Session::storedMessage(int64_t seqNum) const {
  std::shared_lock lock(storeMu_);
  auto it = msgStore_.find(seqNum);
  if (it == msgStore_.end()) return std::nullopt;
  return it->second;
}

std::string Session::sendingTime() const {
  return formatSendingTime(env_.clock->now());
}

Session::SendOutcome Session::send(const StreamPtr& conn, Outgoing m) {
  SendOutcome out;
  // The Logout of a disconnect comes with the send lock already held.
  std::unique_lock sendLock(sendMu_, std::defer_lock);
  if (!m.whileClosing) sendLock.lock();
  // A message that waited for the send lock behind a disconnect, or whose connection is no
  // longer the session's, would take a number (saved, stored, journaled) and never be
  // written: the peer would then see a gap of our making.
  auto refusal = [&]() -> Error {
    if (conn != conn_ || (closing_ && !m.whileClosing))
      return Error::make(ErrorCode::kClosed, "connection not available");
    if (m.numbering == Numbering::kNext && !nextOutbound(outSeqNum_.load()))
      return Error::format(ErrorCode::kState, "no outbound sequence number after {}",
                           outSeqNum_.load());
    return {};
  };
  if (!conn) {
    out.err = Error::make(ErrorCode::kClosed, "connection not available");
    return out;
  }

  std::string message;
  switch (m.numbering) {
    case Numbering::kNext: {
      if (m.lockForNumber) {
        std::unique_lock lock(mu_);
        if ((out.err = refusal())) return out;
        if (m.underLock) m.underLock();
        out.seqNum = ++outSeqNum_;
      } else {
        {
          std::shared_lock lock(mu_);
          if ((out.err = refusal())) return out;
        }
        out.seqNum = ++outSeqNum_;
      }
      saveSequenceNumbers(&sendSaveLook_);
      std::string body = standardHeader(m.msgType, config_.SenderCompID, config_.TargetCompID,
                                        out.seqNum, sendingTime());
      body += m.ownFields;
      message = buildMessage(config_.BeginString, body);
      if (m.store) storeMessage(out.seqNum, message);
      break;
    }
    case Numbering::kGapFill: {
      {
        std::shared_lock lock(mu_);
        if ((out.err = refusal())) return out;
      }
      // A gap fill stands in for messages already numbered: it keeps the number of the first
      // one it replaces and, as a copy of sorts, says PossDupFlag=Y with the original time.
      out.seqNum = m.seqNum;
      const std::string now = sendingTime();
      std::string body = fmt::format(
          "35=4\x01"
          "49={}\x01"
          "56={}\x01"
          "34={}\x01"
          "43=Y\x01"
          "52={}\x01"
          "122={}\x01",
          config_.SenderCompID, config_.TargetCompID, out.seqNum, now, now);
      body += m.ownFields;
      message = buildMessage(config_.BeginString, body);
      break;
    }
    case Numbering::kCopy: {
      {
        std::shared_lock lock(mu_);
        if ((out.err = refusal())) return out;
      }
      out.seqNum = m.seqNum;
      message = addPossDupFlag(m.ownFields, sendingTime());
      break;
    }
  }
  if (m.beforeWrite) m.beforeWrite(out.seqNum);
  const auto timeout = m.writeTimeout.count() > 0 ? m.writeTimeout : timings_.writeTimeout;
  out.err = conn->write(message, deadlineIn(timeout)).err;
  return out;
}

}  // namespace fix
