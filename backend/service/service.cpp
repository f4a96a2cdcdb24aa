/*
 * Builds the gateway's parts in dependency order, runs them and takes them down again. open()
 * reads the settings, then makes the bus connection, the sink, the gateway with its optional
 * failover guards, the command server and the HTTP server. Records go from the gateway to the
 * sink, which is both its handler and, directly or wrapped, its durable side. With failover,
 * fences_ ties the parts together: the gateway's guards, the runner, the command filter and the
 * status pages use the same fences. shutdown() is also the destructor's work, so it has to cope
 * with a service that open() gave up halfway.
 */
#include "service.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "acknowledged_inbound.hpp"
#include "log.hpp"
#include "nats_kv.hpp"

namespace fix::service {

namespace {

// Escapes a label value for the Prometheus text format: backslash, double quote and line feed. A
// session named a"b is written as a\"b; unescaped, the quote would end the value early.
std::string label(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

// Each early return destroys the half-built service, and the destructor runs shutdown() on
// whatever exists by then.
Result<std::unique_ptr<GatewayService>> GatewayService::open(ServiceOptions options) {
  Result<GatewayConfig> config =
      loadSettingsFile(options.settingsFile, options.env, serviceTables());
  if (config.err) return config.err;
  Result<ServiceSettings> settings =
      loadServiceSettings(options.settingsFile, options.env, config.value.get().storeDir);
  if (settings.err) return settings.err;

  std::unique_ptr<GatewayService> s(new GatewayService());
  s->settings_ = std::move(settings.value).get();
  s->metrics_.md.stream = s->settings_.nats.mdStream;
  s->metrics_.exec.stream = s->settings_.nats.execStream;
  std::error_code ec;
  std::filesystem::create_directories(s->settings_.nats.spillDir, ec);
  if (ec)
    return Error::format(ErrorCode::kIO, "cannot create spill directory {}: {}",
                         s->settings_.nats.spillDir, ec.message());

  Result<std::unique_ptr<BusConnection>> bus = BusConnection::open(s->settings_.nats);
  if (bus.err) return bus.err;
  s->bus_ = std::move(bus.value).get();
  // Not fatal: the service also starts while the servers are away. Until the streams are checked,
  // ready() says no.
  if (Error e = s->bus_->ensureStreams())
    logf("[BUS] Streams not checked yet ({}); trying again before the first replay", e);

  s->sink_ = std::make_shared<BusSink>(*s->bus_, s->metrics_);
  const FailoverSettings& fo = s->settings_.failover;
  GatewayOptions g;
  if (fo.enabled) {
    // A logon that starts the numbers again at 1 would use numbers another node used.
    for (const SessionConfig& c : config.value.get().sessions) {
      const bool windowReset = c.Supervision.Schedule && c.Supervision.Schedule->ResetSeqNums;
      if (c.ResetSeqNumFlag || windowReset)
        return Error::format(ErrorCode::kConfiguration,
                             "{}: session {}: {} starts the numbers again at 1, which [failover] "
                             "cannot allow",
                             options.settingsFile, c.ID,
                             c.ResetSeqNumFlag ? "reset_seq_num" : "schedule_reset");
    }
    // The two buckets differ in expiry. A lease disappears when its holder stops renewing it, so
    // another node can take over; a block of numbers stays claimed for good, so its numbers are
    // not handed out twice.
    auto leases = std::make_shared<NatsKeyValue>(
        s->bus_->nc(),
        BucketSettings{fo.leaseBucket, s->settings_.nats.replicas, fo.ttl, fo.requestTimeout});
    auto blocks = std::make_shared<NatsKeyValue>(
        s->bus_->nc(), BucketSettings{fo.seqBucket, s->settings_.nats.replicas,
                                      std::chrono::milliseconds(0), fo.requestTimeout});
    GatewayService* self = s.get();
    // Gives the gateway one fence per session id and records it in fences_. `self` is a plain
    // pointer, which works because the service lives on the heap and does not move when its
    // unique_ptr is returned.
    g.outboundGuards = [self, fo, leases,
                        blocks](const std::string& id) -> std::shared_ptr<OutboundGuard> {
      auto fence = std::make_shared<SessionFence>(id, fo, leases, blocks);
      self->fences_[id] = fence;
      return fence;
    };
  }
  g.settingsFile = options.settingsFile;
  g.env = options.env;
  g.handler = s->sink_;
  g.queues = false;
  g.timings = options.timings;
  g.durable = s->sink_;
  // fences_ is still empty here; the factory above fills it, and it cannot run before
  // OpenFIXGateway() is handed `g`.
  if (fo.enabled) g.durable = std::make_shared<AcknowledgedInbound>(s->sink_, s->fences_);
  g.programTables = serviceTables();
  Result<std::unique_ptr<FIXGateway>> gw = OpenFIXGateway(std::move(g));
  if (gw.err) return gw.err;
  s->gateway_ = std::move(gw.value).get();
  if (fo.enabled) {
    // Made after the gateway, when the fences exist.
    s->failover_ = std::make_unique<FailoverRunner>(*s->gateway_, s->fences_);
    logf(
        "[FAILOVER] Node {}: sessions are connected while this node holds their lease ({} "
        "ms, given up {} ms before its end), numbers in blocks of {}",
        fo.node, fo.ttl.count(), fo.margin.count(), fo.blockSize);
  }
  // The ids come from the gateway rather than from the file, and this list then serves the sink,
  // the commands, connectAll() and shutdown().
  for (const auto& [id, info] : s->gateway_->GetDetailedStatus()) s->sessions_.push_back(id);
  if (Error e = s->sink_->start(s->sessions_)) return e;

  s->commands_ = std::make_unique<CommandServer>(*s->gateway_, s->settings_.nats.subjectPrefix);
  if (fo.enabled) {
    GatewayService* self = s.get();
    // The test is on this node's own fence, so a standby node leaves a session's commands to the
    // holder. A session without a fence counts as not held.
    s->commands_->answerOnlyWhile([self](const std::string& id) {
      auto it = self->fences_.find(id);
      return it != self->fences_.end() && it->second->status().holder;
    });
  }
  // The sink has been started by now, so the bus side is running before the first command can
  // arrive.
  if (Error e = s->commands_->start(s->bus_->nc(), s->sessions_)) return e;
  // An empty setting means no HTTP server; httpPort() then gives 0.
  if (!s->settings_.http.empty()) {
    GatewayService* self = s.get();
    s->http_ =
        std::make_unique<HttpServer>([self](const std::string& p) { return self->serveHttp(p); });
    if (Error e = s->http_->start(s->settings_.http)) return e;
    logf("[SERVICE] Health and metrics on port {}", s->http_->port());
  }
  return s;
}

GatewayService::~GatewayService() {
  shutdown();
}

void GatewayService::connectAll() {
  // With failover the runner decides when each session connects, so nothing is connected directly
  // here.
  if (failover_) {
    failover_->start();
    return;
  }
  for (const std::string& id : sessions_) {
    // One session that cannot connect is logged and does not keep the others from trying.
    if (Error e = gateway_->Connect(id)) logf("[SERVICE] Cannot connect {}: {}", id, e);
  }
}

// Reports an error only when its text differs from the last one reported for that session:
// "refused", "refused", "timeout" over three ticks gives two events. Sessions without supervision
// or already logged in are passed over.
void GatewayService::tick() {
  for (const auto& [id, info] : gateway_->GetDetailedStatus()) {
    if (!info.Supervision || info.Status == kLoggedIn) continue;
    std::string& last = lastErrors_[id];
    if (info.Supervision->LastError.empty() || info.Supervision->LastError == last) continue;
    last = info.Supervision->LastError;
    sink_->connectFailed(id, last);
  }
}

void GatewayService::shutdown() {
  // The destructor calls this again after an explicit shutdown; the second call does nothing.
  if (stopped_) return;
  stopped_ = true;
  logf("[SERVICE] Stopping: logging out every session");
  // Commands stop first, so no new ones arrive during the logouts. The failover runner stops next,
  // since it is what connects the sessions that are about to be disconnected.
  if (commands_) commands_->stop();
  if (failover_) failover_->stop();
  if (gateway_)
    for (const std::string& id : sessions_) (void)gateway_->Disconnect(id);
  // A reader still waiting for room in a full spill file gives up: its numbers stay unsaved.
  if (sink_) sink_->stop();
  gateway_.reset();
  http_.reset();
  commands_.reset();
  logf("[SERVICE] Stopped");
}

// Ready means connected to NATS, streams checked and every session logged in. `why` is written
// only when the answer is no, with the first reason found. One session that is down is enough,
// with failover too.
bool GatewayService::ready(std::string& why) const {
  if (!bus_->connected()) {
    why = "not connected to NATS";
    return false;
  }
  if (!bus_->streamsReady()) {
    why = "streams not checked yet";
    return false;
  }
  for (const auto& [id, info] : gateway_->GetDetailedStatus()) {
    if (info.Status != kLoggedIn) {
      why = fmt::format("session {} is {}", id, info.Status);
      return false;
    }
  }
  return true;
}

std::string GatewayService::metrics() const {
  std::string out;
  // Taken once, so the session figures below all come from the same snapshot.
  const auto status = gateway_->GetDetailedStatus();
  // Writes a metric's HELP and TYPE lines once, then one sample per session; the text format wants
  // a metric's lines together. `value` gets the id as well, for figures that are not in the
  // status.
  auto family = [&](const char* name, const char* type, const char* help, auto value) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
    for (const auto& [id, info] : status)
      out += fmt::format("{}{{session=\"{}\"}} {}\n", name, label(id), value(id, info));
  };
  family("fixgw_session_logged_in", "gauge", "1 while the session is logged in",
         [](const std::string&, const SessionInfo& i) { return i.Status == kLoggedIn ? 1 : 0; });
  out += "# HELP fixgw_session_state The session's state\n# TYPE fixgw_session_state gauge\n";
  // One sample per possible state, with 1 on the current one: a logged-in session gives three
  // zeros and a 1. Queries can then select by label instead of decoding a number.
  for (const auto& [id, info] : status)
    for (std::string_view st : {kDisconnected, kConnecting, kConnected, kLoggedIn})
      out += fmt::format("fixgw_session_state{{session=\"{}\",state=\"{}\"}} {}\n", label(id), st,
                         info.Status == st ? 1 : 0);
  family("fixgw_session_out_seq_num", "gauge", "The last MsgSeqNum sent",
         [](const std::string&, const SessionInfo& i) { return i.OutSeqNum; });
  family("fixgw_session_in_seq_num", "gauge", "The last MsgSeqNum taken in",
         [](const std::string&, const SessionInfo& i) { return i.InSeqNum; });
  family("fixgw_session_reconnects_total", "counter", "Connection attempts after a loss",
         [](const std::string&, const SessionInfo& i) {
           return i.Supervision ? i.Supervision->Reconnects : 0;
         });
  family("fixgw_session_records_acknowledged_total", "counter",
         "The session's records the bus acknowledged",
         [this](const std::string& id, const SessionInfo&) { return sink_->acknowledged(id); });
  out += fmt::format(
      "# HELP fixgw_bus_connected 1 while connected to NATS\n"
      "# TYPE fixgw_bus_connected gauge\nfixgw_bus_connected {}\n",
      bus_->connected() ? 1 : 0);
  metrics_.render(out);
  if (!fences_.empty()) {
    out +=
        "# HELP fixgw_failover_holder 1 while this node holds the session\n"
        "# TYPE fixgw_failover_holder gauge\n";
    // Lease ages and blocks are gathered in strings of their own while the loop writes the holder
    // lines, so that each metric's samples stay together.
    std::string age =
        "# HELP fixgw_failover_lease_age_seconds Time since the holder last renewed its lease\n"
        "# TYPE fixgw_failover_lease_age_seconds gauge\n";
    std::string block =
        "# HELP fixgw_failover_block The block of outbound numbers in use; -1 none\n"
        "# TYPE fixgw_failover_block gauge\n";
    for (const auto& [id, fence] : fences_) {
      const SessionFence::Status st = fence->status();
      out += fmt::format("fixgw_failover_holder{{session=\"{}\",node=\"{}\"}} {}\n", label(id),
                         label(settings_.failover.node), st.holder ? 1 : 0);
      // Only the holder knows when the lease was renewed, so other nodes leave the sample out.
      // 1500 ms is written as 1.5.
      if (st.leaseAge)
        age += fmt::format("fixgw_failover_lease_age_seconds{{session=\"{}\"}} {}\n", label(id),
                           static_cast<double>(st.leaseAge->count()) / 1000);
      block += fmt::format("fixgw_failover_block{{session=\"{}\"}} {}\n", label(id), st.block);
    }
    out += age + block;
  }
  return out;
}

nlohmann::ordered_json GatewayService::failoverStatus() const {
  if (fences_.empty()) return nullptr;
  nlohmann::ordered_json j;
  j["node"] = settings_.failover.node;
  nlohmann::ordered_json sessions = nlohmann::ordered_json::object();
  for (const auto& [id, fence] : fences_) {
    const SessionFence::Status st = fence->status();
    nlohmann::ordered_json one;
    // `holder` is the node last seen with the lease, possibly another one; `held` says whether it
    // is this node. leaseAgeMs is present only where it is held.
    one["holder"] = st.holderNode;
    one["held"] = st.holder;
    if (st.leaseAge) one["leaseAgeMs"] = st.leaseAge->count();
    one["block"] = st.block;
    sessions[id] = std::move(one);
  }
  j["sessions"] = std::move(sessions);
  return j;
}

HttpAnswer GatewayService::serveHttp(const std::string& path) const {
  // Checks nothing beyond the server answering, so a lost bus or session shows in /readyz and not
  // here.
  if (path == "/healthz") return {200, "text/plain; charset=utf-8", "ok\n"};
  if (path == "/readyz") {
    std::string why;
    if (ready(why)) return {200, "text/plain; charset=utf-8", "ready\n"};
    return {503, "text/plain; charset=utf-8", "not ready: " + why + "\n"};
  }
  // Without failover this path falls through to the 404 below.
  if (path == "/failover" && !fences_.empty())
    return {200, "application/json", failoverStatus().dump() + "\n"};
  if (path == "/metrics") return {200, "text/plain; version=0.0.4; charset=utf-8", metrics()};
  return {404, "text/plain; charset=utf-8", "not found\n"};
}

}  // namespace fix::service
