// Keeping a session alive (the heartbeat its reader sends when due) and ending it (the Logout
// and the teardown of the connection).
#include <utility>

#include "session/session.hpp"
#include "wire/framing.hpp"

namespace fix {

bool Session::heartbeatIfDue(const StreamPtr& conn, Deadline& next) {
  if (env_.timers->now() < next) return true;
  next += heartbeatInterval();
  if (Error e = sendHeartbeat(conn, {})) {
    // A disconnect under way (or done) refused the heartbeat: the connection is ending anyway,
    // and its reader reads on for the answer to the Logout.
    {
      ReaderLock lock(mu_);
      const bool held = connectionOf(state_) == conn;
      if (!held || std::holds_alternative<LoggingOut>(state_)) {
        next = Deadline::max();
        return held;
      }
    }
    logf("[FIX] Heartbeat failed for {}: {}", config_.Name, e);
    disconnectFrom(conn, fmt::format("heartbeat failed: {}", e));
    return false;
  }
  WriterLock lock(mu_);
  lastHeartbeat_ = env_.clock->now();
  return true;
}

Error Session::sendHeartbeat(const StreamPtr& conn, std::string_view testReqID) {
  std::string fields;
  if (!testReqID.empty()) fields.append("112=").append(testReqID).push_back(SOH);
  SendOutcome sent = send(conn, Outgoing{.msgType = "0", .ownFields = std::move(fields)});
  if (sent.err) return sent.err;
  logf("[FIX] Sent Heartbeat to {}: SeqNum={}", config_.Name, sent.seqNum);
  return {};
}

void Session::disconnectFrom(const StreamPtr& conn, std::string reason, bool awaitAnswer,
                             std::string logoutText) {
  {
    WriterLock lock(mu_);
    if (connectionOf(state_) != conn) return;
    apply(events::Ending{
        .on = conn, .reason = std::move(reason), .logoutText = std::move(logoutText)});
  }
  disconnectSession(&conn, awaitAnswer);
}

bool Session::closingOn(const StreamPtr& conn) const {
  ReaderLock lock(mu_);
  return connectionOf(state_) == conn && std::holds_alternative<LoggingOut>(state_);
}

bool Session::peerLoggedOut(const StreamPtr& conn) {
  bool closing = false;
  {
    WriterLock lock(mu_);
    if (connectionOf(state_) != conn) return true;  // already ended
    closing = std::holds_alternative<LoggingOut>(state_);
    apply(events::PeerLoggedOut{.on = conn});
  }
  return closing;
}

void Session::readerEnded(const StreamPtr& conn) {
  {
    WriterLock lock(mu_);
    apply(events::ReaderEnded{.on = conn});
  }
}

void Session::awaitLogoutAnswer(const StreamPtr& conn) {
  const Deadline deadline = env_.timers->now() + timings_.logoutAnswer;
  std::stop_token answered, ended;
  {
    ReaderLock lock(mu_);
    const auto* out = std::get_if<LoggingOut>(&state_);
    if (out == nullptr || out->link.stream != conn) return;
    answered = out->answered.get_token();
    ended = out->link.ended.get_token();
  }
  if (sleepUntil(deadline, answered, ended))
    logf("[FIX] No Logout answer from {} within {}; closing the connection", config_.Name,
         describeDelay(timings_.logoutAnswer));
}

void Session::disconnectSession(const StreamPtr* onlyIf, bool awaitAnswer) {
  const Teardown t = beginTeardown(onlyIf, awaitAnswer);
  if (t.movedOn) return;
  if (t.awaitAnswer) awaitLogoutAnswer(t.conn);
  finishTeardown(t.conn);
}

Session::Teardown Session::beginTeardown(const StreamPtr* onlyIf, bool awaitAnswer) {
  // A task of a connection leaves alone a session that no longer holds it: one that has moved
  // on to another connection or to a new attempt that has none yet (a Connect right after a
  // Disconnect, while the old reader's read is still failing), and one whose connection was
  // already ended by someone else (its heartbeat failing on the way out).
  auto movedOn = [&]() GW_REQUIRES_SHARED(mu_) {
    return onlyIf != nullptr && connectionOf(state_) != *onlyIf;
  };
  {
    // Senders that queue for the send lock from here on give up at once, so the wait below is
    // for one write at most (its own deadline), whatever else is queued.
    WriterLock lock(mu_);
    if (movedOn()) return {.movedOn = true};
    apply(events::Ending{.on = onlyIf ? *onlyIf : nullptr, .reason = {}, .logoutText = {}});
  }
  // The send lock first, as every sender takes it before the state lock: the Logout then
  // takes its number in order and is never interleaved with another message. The state lock
  // is not held across the Logout's write: a status snapshot never waits for the network.
  LockGuard sendLock(sendMu_);
  StreamPtr conn;
  bool logoutDue = false;
  std::string logoutText;
  {
    WriterLock lock(mu_);
    if (movedOn()) return {.movedOn = true};
    // No connection (an attempt still dialling was called off by Disconnect), or one that is
    // not ending: nothing to log out of.
    const auto* out = std::get_if<LoggingOut>(&state_);
    if (out != nullptr) {
      conn = out->link.stream;
      logoutText = out->logoutText;
      // One Logout per connection: a disconnect that comes while another waits for the answer
      // to its Logout closes the connection at once.
      logoutDue = !out->logoutSent;
      // Only a logged-on session has a reader to read the answer, and a counterparty that has
      // logged out already (its Logout is being answered) sends no second one.
      awaitAnswer =
          awaitAnswer && logoutDue && out->loggedIn && !out->peerLoggedOut && !out->readerEnded;
      apply(events::LogoutSent{.on = conn});
    } else {
      conn = connectionOf(state_);
      awaitAnswer = false;
    }
  }
  SendOutcome sent;
  if (logoutDue) {
    Outgoing logout{.msgType = "5",
                    .ownFields = logoutText.empty() ? "" : "58=" + logoutText + SOH,
                    .store = false,
                    .whileClosing = true};
    logout.writeTimeout = timings_.logoutWriteTimeout;
    sent = sendLocked(conn, std::move(logout));
    // Said even when the write failed: the Logout took its number and the connection ends
    // either way. Nothing is said when no number was left to give it.
    if (sent.seqNum != 0) logf("[FIX] Sent Logout to {}: SeqNum={}", config_.Name, sent.seqNum);
  }
  // The counterparty's answer is read (its number counted) by the reader: without it the next
  // logon would begin with a gap and a resend. A Logout that was not written gets none. The
  // send lock is let go meanwhile, so that the reader, answering what comes before the answer,
  // is refused at once rather than held up: the connection is closing.
  return {.conn = std::move(conn), .awaitAnswer = awaitAnswer && !sent.err};
}

void Session::finishTeardown(const StreamPtr& conn) {
  // Whether a logged-on session ended here, and why, for the application's onLogout.
  bool ended = false;
  std::string reason;
  if (conn) {
    conn->close();
    WriterLock lock(mu_);
    if (connectionOf(state_) == conn) {
      ended = statusText(state_) == kLoggedIn;
      const auto* out = std::get_if<LoggingOut>(&state_);
      const std::string lossReason = out ? out->lossReason : std::string();
      reason = lossReason.empty() ? "Disconnect" : lossReason;
      // A supervised session's last error is its supervisor's to set, with the count beside it.
      if (!supervised() && !lossReason.empty()) lastError_ = lossReason;
      apply(events::Closed{.on = conn, .reconnect = reconnecting()});
    }
    // Otherwise the connection was ended by someone else during the Logout (a failed logon),
    // and the status is already theirs to set: a new attempt may have begun.
  }
  if (conn) dropPendingResend();
  logf("[FIX] Disconnected from {}", config_.Name);
  if (ended) sink_.loggedOut(config_.ID, reason);
}

}  // namespace fix
