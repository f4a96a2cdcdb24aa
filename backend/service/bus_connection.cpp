/*
 * Opens the NATS connection from the settings, makes JetStream contexts on it and creates the two
 * streams. open can succeed before any server answers, because the library goes on connecting on
 * its own threads. ensureStreams therefore fails until the connection is up, and is meant to be
 * called again until it succeeds. From then on streamsReady_ makes further calls return at once.
 */
#include "bus_connection.hpp"

#include <fmt/format.h>

#include "log.hpp"

namespace fix::service {

namespace {

// Frees the options on every return from open. That is fine after a successful connect too, since
// the connection works on its own copy of them.
struct OptionsGuard {
  natsOptions* opts = nullptr;
  ~OptionsGuard() { natsOptions_Destroy(opts); }
};

void onDisconnected(natsConnection*, void*) {
  fix::logf("[BUS] Disconnected from NATS");
}
// Serves three cases: a reconnect, a first connect that succeeded late in the background, and the
// direct call in open when the first attempt succeeds.
void onReconnected(natsConnection* nc, void*) {
  char url[256] = "";
  natsConnection_GetConnectedUrl(nc, url, sizeof url);
  fix::logf("[BUS] Connected to NATS at {}", url);
}

}  // namespace

std::string natsErrorText(natsStatus s) {
  // The library keeps its last error per thread, so this has to run on the thread whose call
  // failed, before another NATS call there replaces the text.
  const char* last = nats_GetLastError(nullptr);
  if (last != nullptr && *last != '\0') return fmt::format("{} ({})", natsStatus_GetText(s), last);
  return natsStatus_GetText(s);
}

Result<std::unique_ptr<BusConnection>> BusConnection::open(const NatsSettings& settings) {
  // The constructor is private, so make_unique cannot reach it. On a failed return c is destroyed
  // with nc_ still null, and the destructor then does nothing.
  std::unique_ptr<BusConnection> c(new BusConnection(settings));
  OptionsGuard g;
  auto fail = [](std::string_view what, natsStatus s) {
    return Error::format(ErrorCode::kConfiguration, "NATS {}: {}", what, natsErrorText(s));
  };
  if (natsStatus s = natsOptions_Create(&g.opts); s != NATS_OK) return fail("options", s);
  std::vector<const char*> servers;
  for (const std::string& u : settings.servers) servers.push_back(u.c_str());
  if (natsStatus s =
          natsOptions_SetServers(g.opts, servers.data(), static_cast<int>(servers.size()));
      s != NATS_OK)
    return fail("servers", s);
  if (!settings.user.empty()) {
    if (natsStatus s =
            natsOptions_SetUserInfo(g.opts, settings.user.c_str(), settings.password.c_str());
        s != NATS_OK)
      return fail("user", s);
  }
  if (!settings.token.empty()) {
    if (natsStatus s = natsOptions_SetToken(g.opts, settings.token.c_str()); s != NATS_OK)
      return fail("token", s);
  }
  if (!settings.credentialsFile.empty()) {
    if (natsStatus s = natsOptions_SetUserCredentialsFromFiles(
            g.opts, settings.credentialsFile.c_str(), nullptr);
        s != NATS_OK)
      return fail("credentials file", s);
  }
  // The CA and certificate paths count only with tls on, and the key file only together with a
  // certificate.
  if (settings.tls) {
    if (natsStatus s = natsOptions_SetSecure(g.opts, true); s != NATS_OK) return fail("TLS", s);
    if (!settings.tlsCAFile.empty()) {
      if (natsStatus s = natsOptions_LoadCATrustedCertificates(g.opts, settings.tlsCAFile.c_str());
          s != NATS_OK)
        return fail("TLS CA file", s);
    }
    if (!settings.tlsCertFile.empty()) {
      if (natsStatus s = natsOptions_LoadCertificatesChain(g.opts, settings.tlsCertFile.c_str(),
                                                           settings.tlsKeyFile.c_str());
          s != NATS_OK)
        return fail("TLS certificate", s);
    }
  }
  // A negative limit means reconnecting without end. The wait between attempts and the connect
  // timeout are in milliseconds.
  natsOptions_SetMaxReconnect(g.opts, -1);
  natsOptions_SetReconnectWait(g.opts, 250);
  natsOptions_SetTimeout(g.opts, 2000);
  natsOptions_SetDisconnectedCB(g.opts, onDisconnected, nullptr);
  natsOptions_SetReconnectedCB(g.opts, onReconnected, nullptr);
  // With a callback the first connect is retried in the background and natsConnection_Connect
  // returns NATS_NOT_YET_CONNECTED; without one it would block while retrying.
  natsOptions_SetRetryOnFailedConnect(g.opts, true, onReconnected, nullptr);
  natsStatus s = natsConnection_Connect(&c->nc_, g.opts);
  if (s == NATS_OK) {
    onReconnected(c->nc_, nullptr);
  } else if (s != NATS_NOT_YET_CONNECTED) {
    return fail("connect", s);
  } else {
    fix::logf("[BUS] NATS not reachable yet; trying again in the background");
  }
  return c;
}

BusConnection::~BusConnection() {
  if (nc_ != nullptr) {
    // Gives the server up to a second to take what is still buffered before the connection closes.
    natsConnection_FlushTimeout(nc_, 1000);
    natsConnection_Destroy(nc_);
  }
}

bool BusConnection::connected() const {
  return nc_ != nullptr && natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED;
}

// The caller owns the context and frees it with jsCtx_Destroy; `closure` must outlive the
// acknowledgements still to come. ackWait bounds both a synchronous request and the time a publish
// may stall once maxPending are in flight: by default the 1025th waits up to 2000 ms for room.
Result<jsCtx*> BusConnection::newContext(jsPubAckHandler onAck, void* closure) {
  jsOptions o;
  jsOptions_Init(&o);
  o.Wait = settings_.ackWait.count();
  o.PublishAsync.MaxPending = settings_.maxPending;
  o.PublishAsync.AckHandler = onAck;
  o.PublishAsync.AckHandlerClosure = closure;
  o.PublishAsync.StallWait = settings_.ackWait.count();
  jsCtx* js = nullptr;
  if (natsStatus s = natsConnection_JetStream(&js, nc_, &o); s != NATS_OK)
    return Error::format(ErrorCode::kIO, "JetStream context: {}", natsErrorText(s));
  return js;
}

Error BusConnection::ensureStream(jsCtx* js, const std::string& name,
                                  std::vector<std::string> subjects, std::chrono::seconds maxAge) {
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&si, js, name.c_str(), nullptr, &jerr);
  if (s == NATS_OK) {
    jsStreamInfo_Destroy(si);
    return {};
  }
  // Only a definite "not found" leads to creating the stream. A timeout or a refusal says nothing
  // about whether it exists.
  if (s != NATS_NOT_FOUND)
    return Error::format(ErrorCode::kIO, "stream {}: {}", name, natsErrorText(s));
  std::vector<const char*> subs;
  for (const std::string& x : subjects) subs.push_back(x.c_str());
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = name.c_str();
  cfg.Subjects = subs.data();
  cfg.SubjectsLen = static_cast<int>(subs.size());
  cfg.Storage = js_FileStorage;
  cfg.Replicas = settings_.replicas;
  // JetStream takes both times in nanoseconds: an hour is 3600000000000.
  cfg.MaxAge = std::chrono::duration_cast<std::chrono::nanoseconds>(maxAge).count();
  cfg.Duplicates =
      std::chrono::duration_cast<std::chrono::nanoseconds>(settings_.duplicateWindow).count();
  s = js_AddStream(&si, js, &cfg, nullptr, &jerr);
  if (s != NATS_OK)
    return Error::format(ErrorCode::kIO, "cannot create stream {}: {}", name, natsErrorText(s));
  jsStreamInfo_Destroy(si);
  fix::logf("[BUS] Created stream {} ({} replicas)", name, settings_.replicas);
  return {};
}

Error BusConnection::ensureStreams() {
  // Held across the requests to the server, so two callers cannot both find a stream absent and
  // create it.
  std::lock_guard lock(streamsMu_);
  if (streamsReady_) return {};
  if (!connected()) return Error::make(ErrorCode::kState, "not connected to NATS");
  Result<jsCtx*> js = newContext(nullptr, nullptr);
  if (js.err) return js.err;
  const std::string& p = settings_.subjectPrefix;
  // With the prefix fixgw this is fixgw.*.md.>, and the other stream takes fixgw.*.exec and its
  // like. The two sets must not overlap, as JetStream refuses a subject that another stream
  // already has.
  Error e = ensureStream(*js.value, settings_.mdStream, {p + ".*.md.>"}, settings_.mdMaxAge);
  if (!e) {
    std::vector<std::string> subjects;
    for (const char* k :
         {"exec", "order", "position", "trade", "mdreject", "reject", "bmr", "event"})
      subjects.push_back(p + ".*." + k);
    e = ensureStream(*js.value, settings_.execStream, std::move(subjects), settings_.execMaxAge);
  }
  jsCtx_Destroy(*js.value);
  // Set only when both streams are there. After a failure on the second, the next call finds the
  // first one existing and goes on.
  if (!e) streamsReady_ = true;
  return e;
}

}  // namespace fix::service
