// Connecting, on the session's owner thread: dials the counterparty (the environment's Dialer:
// directly or through the proxy tunnel, TLS when asked) and runs the logon exchange; the same
// thread then reads the connection.
#include <mutex>
#include <utility>

#include "session/session.hpp"
#include "wire/field_text.hpp"
#include "wire/framing.hpp"
#include "wire/message.hpp"

namespace fix {

void Session::logConnecting() const {
  const SessionConfig& c = config_;
  if (c.UseProxy) {
    logf("[FIX] Connecting to {} at {}:{} via proxy {}:{}", c.Name, c.Host, c.Port, c.ProxyHost,
         c.ProxyPort);
  } else {
    logf("[FIX] Connecting to {} at {}:{}", c.Name, c.Host, c.Port);
  }
}

void Session::reportConnectFailure(ConnectStage stage, const Error& e) {
  // A supervised session's last error is its supervisor's to set, with the count beside it.
  if (!supervised()) {
    WriterLock lock(mu_);
    lastError_ = e.message();
  }
  sink_.connectFailed(ConnectFailure{
      .SessionID = config_.ID, .Stage = stage, .Message = e.message(), .Hint = e.hint()});
}

Session::AttemptOutcome Session::connectAttempt(std::stop_token attempt, bool resetNumbers,
                                                bool renew) {
  const SessionConfig& c = config_;
  const DialTarget target{.name = c.Name,
                          .host = c.Host,
                          .port = c.Port,
                          .tls = c.SSL,
                          .useProxy = c.UseProxy,
                          .proxyHost = c.ProxyHost,
                          .proxyPort = c.ProxyPort,
                          .proxyUsername = c.ProxyUsername,
                          .proxyPassword = c.ProxyPassword,
                          .proxyType = c.ProxyType,
                          .tlsCAFile = c.TLSCAFile,
                          .tlsCADir = c.TLSCADir,
                          .tlsCertFile = c.TLSCertFile,
                          .tlsKeyFile = c.TLSKeyFile,
                          .tlsMinVersion = c.TLSMinVersion,
                          .tlsServerName = c.TLSServerName};
  Dialed dialed = env_.dialer->dial(target, timings_);
  if (dialed.stream.err) {
    {
      WriterLock lock(mu_);  // the dialer has logged why
      apply(events::Closed{.on = nullptr, .reconnect = reconnecting()});
    }
    reportConnectFailure(dialed.failedAt, dialed.stream.err);
    return {Attempt::kFailed, std::move(dialed.stream.err)};
  }
  StreamPtr stream = std::move(dialed.stream.value).get();

  bool cancelled = false;
  {
    WriterLock lock(mu_);
    // A Disconnect (or the gateway going away) while the stream was being opened wins: the
    // session must not come back to life behind the caller's back.
    cancelled = !std::holds_alternative<Connecting>(state_) || attempt.stop_requested() ||
                shutdown_.stop_requested();
    if (!cancelled) apply(events::Dialed{.stream = stream});
  }
  if (cancelled) {
    stream->close();
    logf("[FIX] Failed to connect to {}: {}", c.Name, "connection attempt cancelled");
    return {Attempt::kCancelled, Error::make(ErrorCode::kClosed, "connection attempt cancelled")};
  }
  logf("[FIX] TCP connected to {}", c.Name);

  std::string carried;
  if (Error e = logon(stream, carried, resetNumbers)) {
    logf("[FIX] Logon failed for {}: {}", c.Name, e);
    if (!e.hint().empty()) logf("[FIX] {}", e.hint());
    stream->close();
    {
      WriterLock lock(mu_);
      apply(events::Closed{.on = stream, .reconnect = reconnecting()});
    }
    // A counterparty that answers the Logon with a Logout or a Reject has refused these
    // credentials or CompIDs; trying again soon will not change its mind.
    const bool refused = e.code() == ErrorCode::kRefused;
    reportConnectFailure(refused ? ConnectStage::kLogonRefused : ConnectStage::kNoLogonAnswer, e);
    return {refused ? Attempt::kRefused : Attempt::kFailed, std::move(e)};
  }

  {
    WriterLock lock(mu_);
    if (!std::holds_alternative<AwaitingLogon>(state_) || connectionOf(state_) != stream ||
        attempt.stop_requested())
      return {Attempt::kCancelled, Error::make(ErrorCode::kClosed, "disconnected during logon")};
    apply(events::LoggedOn{.on = stream});
    lastHeartbeat_ = env_.clock->now();
  }
  logf("[FIX] Logged in to {}", c.Name);
  sink_.loggedOn(c.ID);
  Renewals renewals;
  if (renew) renewals = takeSubscriptions();
  askAgainForGaps();
  return {Attempt::kLoggedOn, {}, std::move(renewals), std::move(stream), std::move(carried)};
}

void Session::connectAndRead(std::stop_token attempt, std::stop_token stop) {
  AttemptOutcome outcome = connectAttempt(attempt, false);
  if (outcome.result == Attempt::kLoggedOn)
    (void)readMessages(outcome.conn, std::move(outcome.carried), stop);
}

Error Session::logon(const StreamPtr& conn, std::string& carried, bool resetNumbers) {
  const SessionConfig& c = config_;
  // An SOH inside a configured value would end its field early: the provider would be sent
  // another value, and the rest would travel, and be journaled, as a field of its own. The
  // CompIDs go into every message's header, the user name and password into this Logon.
  const std::pair<const char*, const std::string*> configured[] = {
      {"SenderCompID", &c.SenderCompID},
      {"TargetCompID", &c.TargetCompID},
      {"username", &c.Username},
      {"password", &c.Password},
  };
  for (const auto& [what, value] : configured)
    if (value->find(SOH) != std::string::npos)
      return Error::format(ErrorCode::kConfiguration,
                           "invalid {}: contains the SOH field separator", what);

  const bool reset = c.ResetSeqNumFlag || resetNumbers;
  if (c.ResetSeqNumFlag) {
    resetSequenceNumbers();
    logf("[FIX] Sequence numbers reset for {} (ResetSeqNumFlag=Y)", c.ID);
  } else if (resetNumbers) {
    resetSequenceNumbers();
    logf("[FIX] Sequence numbers reset for {} (new trading window)", c.ID);
  }

  // Where another machine ran the session before, its numbers are not ours to use again.
  if (guard_) {
    Result<int64_t> first = guard_->firstNumber(outSeqNum_.load());
    if (first.err) return std::move(first.err);
    // Nothing else sends before the logon: the number is the logon's to raise.
    const int64_t before = first.value.get() - 1;
    if (outSeqNum_.load() < before) outSeqNum_ = before;
  }

  // 141=Y tells the counterparty that our numbers start again at 1: without it a counterparty
  // that is further on answers "MsgSeqNum too low" and logs out.
  std::string fields = fmt::format(
      "98=0\x01"
      "108={}\x01",
      heartBtIntSeconds(heartbeatInterval()));
  if (reset) fields += "141=Y\x01";
  if (!c.Username.empty()) fields += "553=" + c.Username + SOH;
  if (!c.Password.empty()) fields += "554=" + c.Password + SOH;
  fields += versionLogonFields(c);
  for (const auto& [tag, value] : c.LogonFields) fields += fmt::format("{}={}\x01", tag, value);
  Outgoing logonMessage{.msgType = "A", .ownFields = std::move(fields), .lockForNumber = false};
  logonMessage.beforeWrite = [&](int64_t seqNum) {
    logf(
        "[FIX] Sending Logon to {}: SenderCompID={}, TargetCompID={}, User={}, SeqNum={}, "
        "ResetSeqNum={}",
        c.Name, c.SenderCompID, c.TargetCompID, c.Username, seqNum, reset);
  };
  SendOutcome sent = send(conn, std::move(logonMessage));
  if (sent.err) return Error::wrap(sent.err, "failed to send logon: {}", sent.err);

  Result<std::string> read = readLogonAnswer(conn, carried);
  if (read.err) return std::move(read.err);
  const MessageView answer(read.value.get());

  std::string line = "[FIX] Received from " + c.Name + ": ";
  appendFIXMessageLogForm(line, answer.text());
  logLine(line);

  if (answer.hasField("35", "A") &&
      (answer.field("49") != c.TargetCompID || answer.field("56") != c.SenderCompID))
    return Error::format(
        ErrorCode::kProtocol,
        "logon answer from unexpected CompIDs: 49={}, 56={} (expected 49={}, 56={})",
        answer.field("49"), answer.field("56"), c.TargetCompID, c.SenderCompID);
  if (Error e = checkLogonBeginString(conn, answer)) return e;

  if (Error e = checkInboundNumber(answer, nullptr)) logf("[FIX] Warning: {}", e);

  if (answer.hasField("35", "A")) {
    if (answer.hasField("141", "Y")) {
      logLine("[FIX] Counterparty also reset sequence numbers");
      inSeqNum_ = 1;
      durableInSeqNum_ = 1;
      noteGapsSaved(gaps_.clear());
    }
    return {};
  }
  if (answer.hasField("35", "5"))
    return Error::format(ErrorCode::kRefused, "received Logout: {}", answer.field("58"));
  if (answer.hasField("35", "3"))
    return Error::format(ErrorCode::kRefused, "received Reject: {}", answer.field("58"));
  return Error::format(ErrorCode::kProtocol, "unexpected response type: {}", answer.field("35"));
}

Result<std::string> Session::readLogonAnswer(const StreamPtr& conn, std::string& received) {
  // The answer is cut from the stream as every later message is: a counterparty, a proxy or a
  // TLS record boundary may deliver it in pieces, and all of them must come within the one
  // deadline. Stray bytes before it are passed over, as the reader passes them over.
  const Deadline deadline = env_.timers->now() + timings_.logonAnswer;
  std::vector<MessageView> pieces;
  char buffer[4096];
  for (;;) {
    IoResult r = conn->read(buffer, sizeof buffer, env_.timers->ioDeadline(deadline));
    received.append(buffer, r.bytes);
    splitMessages(received, pieces);
    if (!pieces.empty() && pieces.front().complete()) break;
    // A stream woken before the deadline of the session's clock reads again.
    if (r.err.code() == ErrorCode::kTimeout && env_.timers->now() < deadline) continue;
    if (r.err) {
      Error e = Error::wrap(r.err, "failed to read logon response: {}", r.err);
      // A counterparty that does not know these CompIDs or credentials often just hangs up,
      // without a byte.
      if (r.err.code() != ErrorCode::kTimeout && received.empty())
        e = std::move(e).withHint(
            "The counterparty closed the connection without answering the Logon; check "
            "SenderCompID, TargetCompID and the credentials");
      return e;
    }
    if (received.size() > kMaxCarriedBytes)
      return Error::format(ErrorCode::kProtocol,
                           "failed to read logon response: no whole message in {} bytes",
                           received.size());
  }
  // Whatever came behind the answer (a ResendRequest, the first quotes) belongs to the session
  // and is what the reader starts with.
  const std::string_view text = pieces.front().text();
  std::string answer(text);
  received.erase(0, static_cast<size_t>(text.data() - received.data()) + text.size());
  return answer;
}

}  // namespace fix
