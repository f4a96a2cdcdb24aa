// Keeping a session alive (the heartbeat task and sendHeartbeat) and ending it (Disconnect).
#include <condition_variable>
#include <mutex>

#include "log.hpp"
#include "session/engine.hpp"
#include "wire/framing.hpp"
#include "wire/sequence_math.hpp"

namespace fix {

void Engine::heartbeatLoop(LPSession& s, const StreamPtr& conn, std::stop_token stop) {
  std::stop_token ended;
  {
    std::shared_lock lock(mu);
    if (s.runtime->conn != conn) return;
    ended = s.runtime->connectionEnded.get_token();
  }
  // The timer wakes early for the gateway going away and for the end of this connection alike.
  std::stop_source wake;
  std::stop_callback onShutdown(stop, [&] { wake.request_stop(); });
  std::stop_callback onEnded(ended, [&] { wake.request_stop(); });
  std::mutex m;
  std::condition_variable_any cv;
  auto next = SteadyClock::now() + timings.heartbeatInterval;
  for (;;) {
    {
      std::unique_lock lock(m);
      cv.wait_until(lock, wake.get_token(), next, [] { return false; });  // a timer
      if (wake.stop_requested()) return;
    }
    next += timings.heartbeatInterval;
    {
      std::shared_lock lock(mu);
      // The task belongs to one connection: after a reconnect the new one has its own.
      if (s.Status != kLoggedIn || s.runtime->conn != conn) return;
    }
    if (Error e = sendHeartbeat(s, conn, {})) {
      logf("[FIX] Heartbeat failed for {}: {}", s.Name, e);
      disconnectFrom(s, conn);
      return;
    }
    std::unique_lock lock(mu);
    s.LastHeartbeat = WallClock::now();
  }
}

Error Engine::sendHeartbeat(LPSession& s, const StreamPtr& conn, std::string_view testReqID) {
  std::string fields;
  if (!testReqID.empty()) fields.append("112=").append(testReqID).push_back(SOH);
  SendOutcome sent = send(s, conn, Outgoing{.msgType = "0", .ownFields = std::move(fields)});
  if (sent.err) return sent.err;
  logf("[FIX] Sent Heartbeat to {}: SeqNum={}", s.Name, sent.seqNum);
  return {};
}

Error Engine::Disconnect(const std::string& id) {
  LPSession* s = find(id);  // the table never changes after construction
  if (s == nullptr) return Error::format(ErrorCode::kConfiguration, "session not found: {}", id);
  disconnectSession(*s, nullptr);
  return {};
}

void Engine::disconnectFrom(LPSession& s, const StreamPtr& conn) {
  disconnectSession(s, &conn);
}

void Engine::disconnectSession(LPSession& s, const StreamPtr* onlyIf) {
  // A task of a connection leaves alone a session that no longer holds it: one that has moved
  // on to another connection or to a new attempt that has none yet (a Connect right after a
  // Disconnect, while the old reader's read is still failing), and one whose connection was
  // already ended by someone else (its heartbeat failing on the way out).
  auto movedOn = [&] { return onlyIf != nullptr && s.runtime->conn != *onlyIf; };
  {
    // Senders that queue for the send lock from here on give up at once, so the wait below is
    // for one write at most (its own deadline), whatever else is queued.
    std::unique_lock lock(mu);
    if (movedOn()) return;
    if (s.runtime->conn) s.runtime->closing = true;
  }
  // The send lock first, as every sender takes it before the gateway lock: the Logout then
  // takes its number in order and is never interleaved with another message.
  std::lock_guard sendLock(s.runtime->sendMu);
  std::unique_lock lock(mu);
  if (movedOn()) return;
  if (StreamPtr conn = s.runtime->conn) {
    if (std::optional<int64_t> seqNum = nextOutbound(s.OutSeqNum.load())) {
      s.OutSeqNum = *seqNum;
      saveSequenceNumbers(s);
      std::string body =
          standardHeader("5", s.SenderCompID, s.TargetCompID, *seqNum, currentSendingTime());
      (void)conn->write(buildMessage(s.BeginString, body), deadlineIn(timings.logoutWriteTimeout));
      logf("[FIX] Sent Logout to {}: SeqNum={}", s.Name, *seqNum);
    }
    conn->close();
    s.runtime->conn.reset();
    s.runtime->closing = false;
    s.runtime->connectionEnded.request_stop();
    dropPendingResend(s);
  }
  s.Status = kDisconnected;
  logf("[FIX] Disconnected from {}", s.Name);
}

}  // namespace fix
