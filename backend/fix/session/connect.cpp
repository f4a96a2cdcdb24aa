// Connect and logon: Connect hands the work to a connect task, which has the engine's dialer
// open the stream (directly or through the proxy tunnel, TLS when asked), runs the logon exchange
// and, on success, starts the heartbeat and reader tasks.
#include <mutex>
#include <utility>

#include "log.hpp"
#include "session/engine.hpp"
#include "transport/dialer.hpp"
#include "wire/framing.hpp"

namespace fix {

Error Engine::Connect(const std::string& id) {
  std::unique_lock lock(mu);
  LPSession* s = find(id);
  if (s == nullptr) return Error::format(ErrorCode::kConfiguration, "session not found: {}", id);
  if (s->Status == kLoggedIn || s->Status == kConnecting || s->Status == kConnected)
    return Error::format(ErrorCode::kState, "session already {}", s->Status);
  if (s->UseProxy) {
    logf("[FIX] Connecting to {} at {}:{} via proxy {}:{}", s->Name, s->Host, s->Port, s->ProxyHost,
         s->ProxyPort);
  } else {
    logf("[FIX] Connecting to {} at {}:{}", s->Name, s->Host, s->Port);
  }
  s->Status = kConnecting;
  lock.unlock();
  if (Error e = tasks.spawn([this, s](std::stop_token) { connectSession(*s); })) {
    logf("[FIX] Failed to connect to {}: {}", s->Name, e);
    lock.lock();
    if (s->Status == kConnecting) s->Status = kDisconnected;
    return Error::wrap(e, "cannot connect {}: {}", id, e);
  }
  return {};
}

void Engine::connectSession(LPSession& s) {
  auto markDisconnected = [&] {
    std::unique_lock lock(mu);
    s.Status = kDisconnected;
  };

  const DialTarget target{.name = s.Name,
                          .host = s.Host,
                          .port = s.Port,
                          .tls = s.SSL,
                          .useProxy = s.UseProxy,
                          .proxyHost = s.ProxyHost,
                          .proxyPort = s.ProxyPort,
                          .proxyUsername = s.ProxyUsername,
                          .proxyPassword = s.ProxyPassword};
  Result<StreamPtr> dialed = dialer->dial(target, timings);
  if (dialed.err) {
    markDisconnected();  // the dialer has logged why
    return;
  }
  StreamPtr stream = std::move(dialed.value).get();

  {
    std::unique_lock lock(mu);
    // A Disconnect (or the gateway going away) while the stream was being opened wins: the
    // session must not come back to life behind the caller's back.
    if (s.Status != kConnecting || shutdown_.stop_requested()) {
      lock.unlock();
      stream->close();
      logf("[FIX] Failed to connect to {}: {}", s.Name, "connection attempt cancelled");
      return;
    }
    s.runtime->conn = stream;
    s.runtime->connectionEnded = std::stop_source();
    s.runtime->closing = false;
    s.Status = kConnected;
  }
  logf("[FIX] TCP connected to {}", s.Name);

  std::string carried;
  if (Error e = sendLogon(s, stream, carried)) {
    logf("[FIX] Logon failed for {}: {}", s.Name, e);
    stream->close();
    std::unique_lock lock(mu);
    if (s.runtime->conn == stream) {
      s.Status = kDisconnected;
      s.runtime->conn.reset();
    }
    return;
  }

  {
    std::unique_lock lock(mu);
    if (s.runtime->conn != stream || s.Status != kConnected) return;  // disconnected meanwhile
    s.Status = kLoggedIn;
    s.LastHeartbeat = WallClock::now();
  }
  logf("[FIX] Logged in to {}", s.Name);

  Error started =
      tasks.spawn([this, &s, stream](std::stop_token st) { heartbeatLoop(s, stream, st); });
  if (!started) {
    started = tasks.spawn([this, &s, stream, carried = std::move(carried)](std::stop_token st) {
      readMessages(s, stream, carried, st);
    });
  }
  // A session nobody reads (or keeps alive) is no session: it is ended cleanly, and the
  // connection's heartbeat task, if it started, ends with it.
  if (started) {
    logf("[FIX] Cannot start the session tasks for {}: {}", s.Name, started);
    disconnectFrom(s, stream);
  }
}

Error Engine::sendLogon(LPSession& s, const StreamPtr& conn, std::string& carried) {
  // An SOH inside a configured value would end its field early: the provider would be sent
  // another value, and the rest would travel, and be journaled, as a field of its own. The
  // CompIDs go into every message's header, the user name and password into this Logon.
  const std::pair<const char*, const std::string*> configured[] = {
      {"SenderCompID", &s.SenderCompID},
      {"TargetCompID", &s.TargetCompID},
      {"username", &s.Username},
      {"password", &s.Password},
  };
  for (const auto& [what, value] : configured)
    if (value->find(SOH) != std::string::npos)
      return Error::format(ErrorCode::kConfiguration,
                           "invalid {}: contains the SOH field separator", what);

  if (s.ResetSeqNumFlag) {
    resetSequenceNumbers(s);
    logf("[FIX] Sequence numbers reset for {} (ResetSeqNumFlag=Y)", s.ID);
  }

  // 141=Y tells the counterparty that our numbers start again at 1: without it a counterparty
  // that is further on answers "MsgSeqNum too low" and logs out.
  std::string fields =
      "98=0\x01"
      "108=30\x01";
  if (s.ResetSeqNumFlag) fields += "141=Y\x01";
  if (!s.Username.empty()) fields += "553=" + s.Username + SOH;
  if (!s.Password.empty()) fields += "554=" + s.Password + SOH;
  Outgoing logon{.msgType = "A", .ownFields = std::move(fields), .lockForNumber = false};
  logon.beforeWrite = [&](int64_t seqNum) {
    logf(
        "[FIX] Sending Logon to {}: SenderCompID={}, TargetCompID={}, User={}, SeqNum={}, "
        "ResetSeqNum={}",
        s.Name, s.SenderCompID, s.TargetCompID, s.Username, seqNum, s.ResetSeqNumFlag);
  };
  SendOutcome sent = send(s, conn, std::move(logon));
  if (sent.err) return Error::wrap(sent.err, "failed to send logon: {}", sent.err);

  char buffer[4096];
  IoResult r = conn->read(buffer, sizeof buffer, deadlineIn(timings.logonAnswer));
  if (r.err) return Error::wrap(r.err, "failed to read logon response: {}", r.err);
  std::string_view bytes(buffer, r.bytes);

  // The answer is the first message of the read. Whatever came with it (a ResendRequest, the
  // first quotes) belongs to the session and is handed to the reader rather than dropped.
  std::string_view answer = bytes;
  std::vector<std::string_view> pieces = splitFIXMessages(bytes);
  if (!pieces.empty() && isCompleteMessage(pieces.front())) {
    answer = pieces.front();
    size_t rest = static_cast<size_t>(answer.data() + answer.size() - bytes.data());
    carried.assign(bytes.substr(rest));
  }

  std::string line = "[FIX] Received from " + s.Name + ": ";
  appendFIXMessageLogForm(line, answer);
  logLine(line);

  if (containsTag(answer, "35", "A") &&
      (extractTag(answer, "49") != s.TargetCompID || extractTag(answer, "56") != s.SenderCompID))
    return Error::format(
        ErrorCode::kProtocol,
        "logon answer from unexpected CompIDs: 49={}, 56={} (expected 49={}, 56={})",
        extractTag(answer, "49"), extractTag(answer, "56"), s.TargetCompID, s.SenderCompID);

  if (Error e = validateAndUpdateInSeq(s, answer)) logf("[FIX] Warning: {}", e);

  if (containsTag(answer, "35", "A")) {
    if (containsTag(answer, "141", "Y")) {
      logLine("[FIX] Counterparty also reset sequence numbers");
      s.InSeqNum = 1;
    }
    return {};
  }
  if (containsTag(answer, "35", "5"))
    return Error::format(ErrorCode::kRefused, "received Logout: {}", extractTag(answer, "58"));
  if (containsTag(answer, "35", "3"))
    return Error::format(ErrorCode::kRefused, "received Reject: {}", extractTag(answer, "58"));
  return Error::format(ErrorCode::kProtocol, "unexpected response type: {}",
                       extractTag(answer, "35"));
}

}  // namespace fix
