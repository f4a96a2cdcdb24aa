// Sequence numbers, the sent-message store and the one send path every sender follows.
#include <mutex>

#include "log.hpp"
#include "session/engine.hpp"
#include "wire/framing.hpp"
#include "wire/sequence_math.hpp"

namespace fix {

void Engine::loadSequenceNumbers(LPSession& s) {
  StoredNumbers numbers{s.OutSeqNum.load(), s.InSeqNum.load()};
  std::string error;
  const SequenceFile& file = s.runtime->seqFile;
  switch (readSequenceFile(file.fileSystem(), file.path(), numbers, &error)) {
    case LoadOutcome::kFailed:
      // The numbers stay where they are (0 at start-up), but never silently: a store that
      // cannot be read is the one case where numbers already used may be used again.
      logf("[FIX] Cannot load sequence numbers for {}: {}", s.ID, error);
      return;
    case LoadOutcome::kMissing:
      logf("[FIX] No stored sequence numbers for {}, starting fresh", s.ID);
      s.OutSeqNum = 0;
      s.InSeqNum = 0;
      return;
    case LoadOutcome::kUnchanged:
      return;
    case LoadOutcome::kLoaded:
      s.OutSeqNum = numbers.out;
      s.InSeqNum = numbers.in;
      logf("[FIX] Loaded sequence numbers for {}: Out={}, In={}", s.ID, numbers.out, numbers.in);
      return;
  }
}

void Engine::saveSequenceNumbers(LPSession& s, const RemovedFileLook* look) {
  Error e = s.runtime->seqFile.save(
      [&] { return std::pair<int64_t, int64_t>(s.OutSeqNum.load(), s.InSeqNum.load()); }, look);
  // The numbers go on in memory either way; what must not happen is a store that fails
  // unnoticed, to give the numbers back from an old file at the next start.
  std::atomic<bool>& failing = s.runtime->saveFailing;
  if (e) {
    if (!failing.exchange(true)) logf("[FIX] Cannot save sequence numbers for {}: {}", s.ID, e);
  } else if (failing.load(std::memory_order_relaxed) && failing.exchange(false)) {
    logf("[FIX] Saving sequence numbers for {} works again ({})", s.ID, s.runtime->seqFile.path());
  }
}

int64_t Engine::getNextOutSeqNum(LPSession& s) {
  int64_t next = ++s.OutSeqNum;
  saveSequenceNumbers(s);
  return next;
}

void Engine::resetSequenceNumbers(LPSession& s) {
  s.OutSeqNum = 0;
  s.InSeqNum = 0;
  {
    std::unique_lock lock(s.runtime->msgStoreMu);
    s.runtime->msgStore.clear();
  }
  saveSequenceNumbers(s);
  logf("[FIX] Reset sequence numbers for {}", s.ID);
}

void Engine::storeMessage(LPSession& s, int64_t seqNum, std::string msg) {
  std::unique_lock lock(s.runtime->msgStoreMu);
  appendJournalLine(*s.runtime->fileSystem, s.runtime->journalPath, seqNum, msg);
  s.runtime->msgStore[seqNum] = std::move(msg);
}

std::optional<std::string> Engine::getStoredMessage(LPSession& s, int64_t seqNum) {
  std::shared_lock lock(s.runtime->msgStoreMu);
  auto it = s.runtime->msgStore.find(seqNum);
  if (it == s.runtime->msgStore.end()) return std::nullopt;
  return it->second;
}

SendOutcome Engine::send(LPSession& s, const StreamPtr& conn, Outgoing m) {
  SendOutcome out;
  std::lock_guard sendLock(s.runtime->sendMu);
  // A message that waited for the send lock behind a disconnect, or whose connection is no
  // longer the session's, would take a number (saved, stored, journaled) and never be
  // written: the peer would then see a gap of our making.
  auto refusal = [&]() -> Error {
    if (conn && (s.runtime->conn != conn || s.runtime->closing))
      return Error::make(ErrorCode::kClosed, "connection not available");
    if (!nextOutbound(s.OutSeqNum.load()))
      return Error::format(ErrorCode::kState, "no outbound sequence number after {}",
                           s.OutSeqNum.load());
    return {};
  };
  if (m.lockForNumber) {
    std::unique_lock lock(mu);
    if ((out.err = refusal())) return out;
    if (m.underLock) m.underLock();
    out.seqNum = getNextOutSeqNum(s);
  } else {
    {
      std::shared_lock lock(mu);
      if ((out.err = refusal())) return out;
    }
    out.seqNum = getNextOutSeqNum(s);
  }
  std::string body =
      standardHeader(m.msgType, s.SenderCompID, s.TargetCompID, out.seqNum, currentSendingTime());
  body += m.ownFields;
  out.message = buildMessage(s.BeginString, body);
  storeMessage(s, out.seqNum, out.message);
  if (m.beforeWrite) m.beforeWrite(out.seqNum);
  if (!conn) {
    out.err = Error::make(ErrorCode::kClosed, "connection not available");
    return out;
  }
  out.err = conn->write(out.message, deadlineIn(timings.writeTimeout)).err;
  return out;
}

}  // namespace fix
