// Sequence numbers, the journal of sent messages and the one send path every outbound message
// takes.

#include "session/session.hpp"
#include "wire/framing.hpp"

namespace fix {

void Session::loadSequenceNumbers() {
  StoredNumbers numbers{outSeqNum_.load(), inSeqNum_.load()};
  std::string error;
  const LoadOutcome outcome =
      readSequenceFile(seqFile_.fileSystem(), seqFile_.path(), numbers, &error);
  switch (outcome) {
    case LoadOutcome::kFailed:
      // The numbers stay where they are (0 at start-up), but never silently: a store that
      // cannot be read is the one case where numbers already used may be used again.
      logf("[FIX] Cannot load sequence numbers for {}: {}", config_.ID, error);
      break;
    case LoadOutcome::kMissing:
      logf("[FIX] No stored sequence numbers for {}, starting fresh", config_.ID);
      outSeqNum_ = 0;
      inSeqNum_ = 0;
      durableInSeqNum_ = 0;
      break;
    case LoadOutcome::kUnchanged:
      break;
    case LoadOutcome::kLoaded:
      outSeqNum_ = numbers.out;
      inSeqNum_ = numbers.in;
      durableInSeqNum_ = numbers.in;
      logf("[FIX] Loaded sequence numbers for {}: Out={}, In={}", config_.ID, numbers.out,
           numbers.in);
      break;
  }
  if (memoryOnly_) return;
  if (Error e = gaps_.load())
    logf("[FIX] Cannot load the outstanding gaps of {}: {}", config_.ID, e);

  // The journal is the record of what was sent: a sequence file that is lost, stale or
  // unreadable never lets a number journaled before be used again.
  std::string journalPath;
  Result<MessageJournal::ReadBack> back = [&] {
    LockGuard lock(storeMu_);
    journalPath = journal_.path();
    return journal_.load();
  }();
  if (back.err) {
    logf("[FIX] Cannot read the journal of {}: {}", config_.ID, back.err);
  } else {
    if (back.value.get().cutBytes > 0)
      logf("[FIX] Journal of {} ended in a partial line of {} bytes, removed ({})", config_.ID,
           back.value.get().cutBytes, journalPath);
    if (back.value.get().highest > 0 && back.value.get().highest > outSeqNum_.load()) {
      logf("[FIX] Journal of {} holds messages up to {}: Out={}", config_.ID,
           back.value.get().highest, back.value.get().highest);
      outSeqNum_ = back.value.get().highest;
    }
  }
  if (outcome == LoadOutcome::kFailed && (back.err || back.value.get().highest == 0)) {
    loadError_ = Error::format(ErrorCode::kIO, "cannot load sequence numbers: {}{}", error,
                               back.err ? fmt::format("; {}", back.err) : std::string());
  }
}

Error Session::saveSequenceNumbers(const RemovedFileLook* look) {
  Error e = seqFile_.save(
      [&] {
        const int64_t in = inSeqNum_.load();
        return std::pair<int64_t, int64_t>(
            outSeqNum_.load(), env_.durable ? std::min(in, durableInSeqNum_.load()) : in);
      },
      look);
  // What must not happen is a store that fails unnoticed, to give the numbers back from an old
  // file at the next start.
  if (e) {
    if (!saveFailing_.exchange(true))
      logf("[FIX] Cannot save sequence numbers for {}: {}", config_.ID, e);
    return Error::wrap(e, "cannot save sequence numbers: {}", e);
  }
  if (saveFailing_.load(std::memory_order_relaxed) && saveFailing_.exchange(false))
    logf("[FIX] Saving sequence numbers for {} works again ({})", config_.ID, seqFile_.path());
  return {};
}

void Session::markInboundDurable() {
  const int64_t in = inSeqNum_.load();
  LockGuard lock(awaitedGapMu_);
  durableInSeqNum_ = awaitedGap_.empty() ? in : std::min(in, awaitedGap_.first - 1);
}

void Session::awaitGap(SeqRange gap) {
  if (!env_.durable) return;
  LockGuard lock(awaitedGapMu_);
  awaitedGap_ = awaitedGap_.empty() ? gap : mergeRanges(awaitedGap_, gap);
}

void Session::gapFilledUpTo(int64_t seqNum) {
  LockGuard lock(awaitedGapMu_);
  if (!awaitedGap_.empty() && seqNum >= awaitedGap_.last) awaitedGap_ = {};
}

void Session::resetSequenceNumbers() {
  outSeqNum_ = 0;
  inSeqNum_ = 0;
  durableInSeqNum_ = 0;
  gapFilledUpTo(kMaxSeqNum);
  {
    LockGuard lock(storeMu_);
    memoryStore_.clear();
    journal_.startNumberingAgain();
  }
  orders_.forgetSequenceNumbers();
  noteGapsSaved(gaps_.clear());
  (void)saveSequenceNumbers();
  logf("[FIX] Reset sequence numbers for {}", config_.ID);
}

Error Session::storeMessage(int64_t seqNum, std::string_view msg) {
  LockGuard lock(storeMu_);
  if (memoryOnly_) {
    memoryStore_[seqNum] = std::string(msg);
    if (memoryStore_.size() > kMemoryOnlyMessages) memoryStore_.erase(memoryStore_.begin());
    return {};
  }
  if (Error e = journal_.append(seqNum, msg)) {
    if (!journalFailing_.exchange(true))
      logf("[FIX] Cannot journal sent messages for {}: {}", config_.ID, e);
    return Error::wrap(e, "cannot journal message {}: {}", seqNum, e);
  }
  if (journalFailing_.load(std::memory_order_relaxed) && journalFailing_.exchange(false))
    logf("[FIX] Journaling sent messages for {} works again ({})", config_.ID, journal_.path());
  return {};
}

std::optional<std::string> Session::storedMessage(int64_t seqNum) {
  LockGuard lock(storeMu_);
  if (memoryOnly_) {
    auto it = memoryStore_.find(seqNum);
    if (it == memoryStore_.end()) return std::nullopt;
    return it->second;
  }
  return journal_.message(seqNum);
}

void Session::forEachJournaled(const std::function<void(int64_t seqNum, std::string_view msgType,
                                                        std::string_view msg)>& visit) {
  LockGuard lock(storeMu_);
  journal_.forEach(visit);
}

std::string Session::sendingTime() const {
  return formatSendingTime(env_.clock->now());
}

Session::SendOutcome Session::send(const StreamPtr& conn, Outgoing m) {
  LockGuard sendLock(sendMu_);
  return sendLocked(conn, std::move(m));
}

Session::SendOutcome Session::sendLocked(const StreamPtr& conn, Outgoing m) {
  SendOutcome out;
  // A message that waited for the send lock behind a disconnect, or whose connection is no
  // longer the session's, would take a number (saved, stored, journaled) and never be
  // written: the peer would then see a gap of our making.
  auto refusal = [&]() GW_REQUIRES_SHARED(mu_) -> Error {
    if (conn != connectionOf(state_) ||
        (std::holds_alternative<LoggingOut>(state_) && !m.whileClosing))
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
        WriterLock lock(mu_);
        if ((out.err = refusal())) return out;
        if (m.underLock) m.underLock();
        out.seqNum = ++outSeqNum_;
      } else {
        {
          ReaderLock lock(mu_);
          if ((out.err = refusal())) return out;
        }
        out.seqNum = ++outSeqNum_;
      }
      // A number another machine may hold is never used: given back, as an unsaved one is.
      if (guard_) {
        if (Error refused = guard_->admit(out.seqNum)) {
          --outSeqNum_;
          out = {0, std::move(refused)};
          return out;
        }
      }
      // A number goes out only once it is saved, and a stored message only once it is
      // journaled: otherwise a restart would use the number again, or answer a resend of a
      // message the counterparty has with a gap fill. The number not used is given back (the
      // send lock is held, so no other sender took one meanwhile).
      Error saved = saveSequenceNumbers(&sendSaveLook_);
      if (saved && !memoryOnly_) {
        --outSeqNum_;
        out = {0, std::move(saved)};
        return out;
      }
      std::string body = standardHeader(m.msgType, config_.SenderCompID, config_.TargetCompID,
                                        out.seqNum, sendingTime());
      body += m.ownFields;
      message = buildMessage(config_.BeginString, body);
      if (m.store) {
        if (Error e = storeMessage(out.seqNum, message)) {
          --outSeqNum_;
          out = {0, std::move(e)};
          return out;
        }
      }
      break;
    }
    case Numbering::kGapFill: {
      {
        ReaderLock lock(mu_);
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
        ReaderLock lock(mu_);
        if ((out.err = refusal())) return out;
      }
      out.seqNum = m.seqNum;
      message = addPossDupFlag(m.ownFields, sendingTime());
      break;
    }
  }
  if (m.beforeWrite) m.beforeWrite(out.seqNum);
  const auto timeout = m.writeTimeout.count() > 0 ? m.writeTimeout : timings_.writeTimeout;
  out.err = conn->write(message, env_.timers->ioDeadline(env_.timers->now() + timeout)).err;
  return out;
}

}  // namespace fix
