/*
 * Sets up the servers, client and gateway processes of a failover case and condenses what the
 * acceptor recorded for the checks. start() has to succeed before startNode() and placeOrder(),
 * which rely on the running cluster and the connected client.
 */
#include "failover_rig.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace fix::test {

FailoverRig::FailoverRig(LeaseTimes t) : times(t) {}

bool FailoverRig::start() {
  if (acceptor.port() == 0 || !cluster.start()) return false;
  client = std::make_unique<BusClient>(cluster.urls());
  // A connection alone is not enough: JetStream may become ready later, so it is polled for up to
  // 30 s.
  return client->connected() && eventually([&] { return client->jetStreamReady(); }, 30s);
}

// Config file and store directory are both derived from the name, so nodes running together need
// different names. Returns null if the process does not reach its running state.
std::unique_ptr<ServiceProcess> FailoverRig::startNode(const std::string& name) {
  std::vector<std::string> quoted;
  for (const auto& u : cluster.urls()) quoted.push_back("\"" + u + "\"");
  const std::string path = dir.file(name + ".toml");
  writeFile(path, fmt::format(R"(store_dir = "{}"

[session.ORLEQ1]
host = "127.0.0.1"
port = {}
sender_comp_id = "ORLEQ1"
target_comp_id = "ORLEQ"
username = "u"
password = "p"
trading_account = "ACC1"
use_proxy = false
heartbeat_interval = 1
reconnect = true
reconnect_interval = "100ms"
reconnect_max_interval = "500ms"

[nats]
servers = [{}]
replicas = 3
ack_wait_ms = 1000

[service]
http = "127.0.0.1:0"

[failover]
node = "{}"
ttl_ms = {}
margin_ms = {}
renew_ms = {}
request_timeout_ms = {}
block_size = {}
)",
                              dir.file(name + "-store"), acceptor.port(), fmt::join(quoted, ", "),
                              name, times.ttlMs, times.marginMs, times.renewMs,
                              times.requestTimeoutMs, times.blockSize));
  auto p = std::make_unique<ServiceProcess>(path);
  if (!p->waitRunning()) return nullptr;
  return p;
}

nlohmann::json FailoverRig::failover(const ServiceProcess& node) {
  const std::string answer = node.get("/failover");
  if (!answer.starts_with("200 ")) return nullptr;
  // Skips the four characters of "200 ". With exceptions turned off, a malformed body gives a
  // discarded value, for which is_object() is false.
  return nlohmann::json::parse(answer.substr(4), nullptr, false);
}

bool FailoverRig::placeOrder(const std::string& clOrdID) {
  auto a =
      client->request("fixgw.ORLEQ1.cmd.order",
                      {{"clOrdID", clOrdID}, {"symbol", "XAUUSD"}, {"side", "buy"}, {"qty", 1}});
  // The object check comes first because indexing an array or a string by key throws; a missing
  // "ok" compares as false.
  return a.is_object() && a["ok"] == true;
}

// Gives 0 for a connection that has sent nothing countable.
int64_t FailoverRig::highestOn(int conn) const {
  int64_t out = 0;
  for (const auto& r : acceptor.received())
    if (r.conn == conn && !r.possDup && !r.gapFill) out = std::max(out, r.seq);
  return out;
}

// A resent order reads "conn 1 D seq 5 possdup"; violations follow after all the messages.
std::string FailoverRig::wire() const {
  std::string out;
  for (const auto& r : acceptor.received())
    out += fmt::format("conn {} {} seq {}{}{}\n", r.conn, r.type, r.seq,
                       r.possDup ? " possdup" : "", r.gapFill ? " gapfill" : "");
  for (const auto& v : acceptor.violations()) out += "VIOLATION " + v + "\n";
  return out;
}

std::string output(ServiceProcess& p) {
  return fmt::format("{}", fmt::join(p.process().lines(), "\n"));
}

}  // namespace fix::test
