/*
 * Runs NATS servers, the simulated provider and the gateway as child processes, and gives tests
 * the means to drive and observe them over loopback. Readiness, and the ports chosen by the
 * provider and the gateway, are learned by scanning the output each child prints. The usual order
 * is to start the NATS nodes and the provider first, pass their addresses to the settings writer,
 * and then launch the gateway on that file. Results are then read back through the bus client, the
 * gateway's HTTP port, or the message bodies in a store directory.
 */
#include "bus_harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace fix::test {

namespace {

// Runs `argv` with its standard error joined to its standard output.
std::unique_ptr<ChildProcess> withStderr(const std::vector<std::string>& argv) {
  // The shell receives argv[0] as $0 and the remaining arguments as "$@", so none of them is split
  // or expanded again. The exec replaces the shell with the program, so killing the child reaches
  // the program and not a wrapper around it.
  std::vector<std::string> sh = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
  sh.insert(sh.end(), argv.begin(), argv.end());
  return std::make_unique<ChildProcess>(sh);
}

}  // namespace

NatsNode::NatsNode(std::string name, int clientPort, std::string storeDir, int clusterPort,
                   std::vector<int> routes)
    : name_(std::move(name)),
      port_(clientPort),
      storeDir_(std::move(storeDir)),
      clusterPort_(clusterPort),
      routes_(std::move(routes)) {}

// Succeeds only once the server reports that it is ready. A node stopped with kill() can be
// started again under the same name, port and store directory.
bool NatsNode::start() {
  std::vector<std::string> argv = {"/usr/sbin/nats-server", "-js", "-a",      "127.0.0.1", "-p",
                                   std::to_string(port_),   "-sd", storeDir_, "-n",        name_};
  // A cluster port of 0 means a standalone server. Otherwise the routes name the other nodes only:
  // with ports 1, 2 and 3, the node on 2 gets routes to 1 and 3.
  if (clusterPort_ != 0) {
    std::vector<std::string> routes;
    for (int r : routes_)
      if (r != clusterPort_) routes.push_back(fmt::format("nats://127.0.0.1:{}", r));
    argv.insert(argv.end(), {"--cluster_name", "fixgw-test", "--cluster",
                             fmt::format("nats://127.0.0.1:{}", clusterPort_), "--routes",
                             fmt::format("{}", fmt::join(routes, ","))});
  }
  process_ = withStderr(argv);
  if (process_->waitForLine("Server is ready", 20s)) return started_ = true;
  // A port that was free a moment ago may have been taken since: a single node that has not
  // run yet tries another; a cluster's ports are each other's routes, and a node that runs
  // again keeps its port.
  const bool taken = process_->waitForLine("address already in use", 0s);
  // The output has to be searched before this, because it goes away with the process object.
  process_.reset();
  // The counter goes up only when the other conditions hold. Counting from 0, the first and second
  // clashes retry and the third gives up.
  if (taken && clusterPort_ == 0 && !started_ && ++portRetries_ < 3) {
    // The client port can change here, so a standalone node's address is settled only after
    // start() has returned.
    port_ = freePort();
    return start();
  }
  return false;
}

void NatsNode::kill() {
  if (process_) process_->kill();
  process_.reset();
}

NatsCluster::NatsCluster(const TempDir& dir) {
  // All three route ports are picked before any node is built, since every node is given the
  // complete list.
  std::vector<int> routes = {freePort(), freePort(), freePort()};
  for (int i = 0; i < 3; ++i)
    nodes.push_back(std::make_unique<NatsNode>(fmt::format("n{}", i + 1), freePort(),
                                               dir.file(fmt::format("n{}", i + 1)), routes[i],
                                               routes));
}

// Nodes start one after another, each reporting ready before the next is launched. The first
// failure ends the loop and leaves the earlier nodes running.
bool NatsCluster::start() {
  for (auto& n : nodes)
    if (!n->start()) return false;
  return true;
}

std::vector<std::string> NatsCluster::urls() const {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n->url());
  return out;
}

ProviderSim::ProviderSim(double rate, const std::string& storeDir) {
  // Port 0 lets the system choose a free port, which is read from the ready line below. The single
  // target matches the sender_comp_id that serviceSettings() writes.
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      peerBinary("provider-sim"), "--port", "0", "--rate", fmt::format("{}", rate), "--store",
      storeDir, "--targets", "ORLEQ1"});
  const std::string ready = "provider-sim listening on 127.0.0.1:";
  if (!process_->waitForLine(ready, 20s)) return;
  for (const auto& line : process_->lines())
    if (auto at = line.find(ready); at != std::string::npos)
      port_ = std::stoi(line.substr(at + ready.size()));
}

std::vector<std::string> ProviderSim::linesStarting(std::string_view start) const {
  std::vector<std::string> out;
  for (const auto& l : process_->lines())
    if (l.starts_with(start)) out.push_back(l);
  return out;
}

BusClient::BusClient(const std::vector<std::string>& urls) {
  natsOptions* opts = nullptr;
  natsOptions_Create(&opts);
  std::vector<const char*> servers;
  for (const auto& u : urls) servers.push_back(u.c_str());
  natsOptions_SetServers(opts, servers.data(), static_cast<int>(servers.size()));
  // -1 means unlimited reconnect attempts, so the client outlasts nodes that a test kills and
  // restarts.
  natsOptions_SetMaxReconnect(opts, -1);
  natsOptions_SetReconnectWait(opts, 100);
  if (natsConnection_Connect(&nc_, opts) != NATS_OK) nc_ = nullptr;
  natsOptions_Destroy(opts);
  if (nc_ != nullptr) natsConnection_JetStream(&js_, nc_, nullptr);
}

BusClient::~BusClient() {
  // The JetStream context was made from the connection, so it goes first.
  if (js_ != nullptr) jsCtx_Destroy(js_);
  if (nc_ != nullptr) natsConnection_Destroy(nc_);
}

// Returns JSON null when no reply arrives within the limit, and a discarded value, not an
// exception, when the reply is not valid JSON.
nlohmann::json BusClient::request(const std::string& subject, const nlohmann::json& request,
                                  std::chrono::milliseconds limit) {
  const std::string body = request.dump();
  natsMsg* reply = nullptr;
  if (natsConnection_Request(&reply, nc_, subject.c_str(), body.data(),
                             static_cast<int>(body.size()), limit.count()) != NATS_OK)
    return nullptr;
  nlohmann::json j = nlohmann::json::parse(
      std::string(natsMsg_GetData(reply), static_cast<size_t>(natsMsg_GetDataLength(reply))),
      nullptr, false);
  natsMsg_Destroy(reply);
  return j;
}

std::vector<nlohmann::json> BusClient::readStream(const std::string& stream) {
  std::vector<nlohmann::json> out;
  jsStreamInfo* si = nullptr;
  if (js_GetStreamInfo(&si, js_, stream.c_str(), nullptr, nullptr) != NATS_OK) return out;
  // The range is fixed here, so messages stored during the read are left out. An emptied stream
  // can report first 6 and last 5, in which case the loop does not run.
  const uint64_t first = si->State.FirstSeq, last = si->State.LastSeq;
  jsStreamInfo_Destroy(si);
  for (uint64_t seq = first; seq != 0 && seq <= last; ++seq) {
    natsMsg* m = nullptr;
    // While a stream elects a new leader a read fails for a while; a message that is not
    // there (removed by the stream's limits) is NOT_FOUND at once.
    natsStatus s = NATS_ERR;
    // Up to 100 attempts with 100 ms pauses allow about ten seconds for an election, besides the
    // time spent in the calls.
    for (int attempt = 0; attempt < 100; ++attempt) {
      s = js_GetMsg(&m, js_, stream.c_str(), seq, nullptr, nullptr);
      if (s == NATS_OK || s == NATS_NOT_FOUND) break;
      std::this_thread::sleep_for(100ms);
    }
    if (s != NATS_OK) continue;
    nlohmann::json j = nlohmann::json::parse(
        std::string(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m))), nullptr,
        false);
    j["_subject"] = natsMsg_GetSubject(m);
    const char* id = nullptr;
    // The header value belongs to the message, so it is copied into the JSON before the message is
    // destroyed.
    if (natsMsgHeader_Get(m, "Nats-Msg-Id", &id) == NATS_OK) j["_msgId"] = id;
    out.push_back(std::move(j));
    natsMsg_Destroy(m);
  }
  return out;
}

// The query is answered by JetStream itself, so success shows more than an open connection.
bool BusClient::jetStreamReady() {
  jsAccountInfo* info = nullptr;
  if (js_GetAccountInfo(&info, js_, nullptr, nullptr) != NATS_OK) return false;
  jsAccountInfo_Destroy(info);
  return true;
}

// The result is the server name given with -n, such as "n2". It is empty if the lookup fails or no
// leader is known.
std::string BusClient::leaderOf(const std::string& stream) {
  jsStreamInfo* si = nullptr;
  if (js_GetStreamInfo(&si, js_, stream.c_str(), nullptr, nullptr) != NATS_OK) return "";
  std::string leader =
      si->Cluster != nullptr && si->Cluster->Leader != nullptr ? si->Cluster->Leader : "";
  jsStreamInfo_Destroy(si);
  return leader;
}

ServiceProcess::ServiceProcess(const std::string& settingsFile) {
  process_ = withStderr({GW_FIX_GATEWAY_BIN, "--config", settingsFile});
}

bool ServiceProcess::waitRunning(std::chrono::milliseconds limit) {
  return process_->waitForLine("[SERVICE] Running", limit);
}

// The settings ask for port 0, so the real port is known only from this log line; 0 means it has
// not been printed yet.
int ServiceProcess::httpPort() const {
  const std::string mark = "[SERVICE] Health and metrics on port ";
  for (const auto& l : process_->lines())
    if (auto at = l.find(mark); at != std::string::npos)
      return std::stoi(l.substr(at + mark.size()));
  return 0;
}

std::string ServiceProcess::get(const std::string& path) const {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(httpPort()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    // Content-Length is not examined: reading goes on until the server closes the connection or an
    // error occurs.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t sp = out.find(' ');
  const size_t body = out.find("\r\n\r\n");
  if (sp == std::string::npos || body == std::string::npos) return "";
  // "HTTP/1.1 200 OK", headers and body "ok" become "200 ok".
  return out.substr(sp + 1, 3) + " " + out.substr(body + 4);
}

std::string serviceSettings(const TempDir& dir, int providerPort,
                            const std::vector<std::string>& urls, int replicas,
                            const std::string& natsExtra) {
  std::vector<std::string> quoted;
  for (const auto& u : urls) quoted.push_back("\"" + u + "\"");
  const std::string path = dir.file("gateway.toml");
  // The extra text lands inside the [nats] table, because the [service] header comes after it.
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
reconnect = true
reconnect_interval = "100ms"
reconnect_max_interval = "500ms"

[nats]
servers = [{}]
replicas = {}
ack_wait_ms = 1000
{}
[service]
http = "127.0.0.1:0"
)",
                              dir.file("store"), providerPort, fmt::join(quoted, ", "), replicas,
                              natsExtra));
  return path;
}

std::vector<int64_t> sentSeqNums(const std::string& storeDir, std::string_view msgType) {
  std::vector<int64_t> out;
  for (const auto& entry : std::filesystem::directory_iterator(storeDir)) {
    if (entry.path().extension() != ".body") continue;
    const std::string body = readFile(entry.path().string());
    // The literals are split because a hex escape would otherwise absorb the digits that follow.
    // The SOH on both sides makes the match exact: type "A" does not match 35=AE.
    const std::string type =
        "\x01"
        "35=" +
        std::string(msgType) + "\x01";
    // Each message runs from one "8=FIX" to the next, and the last takes the rest of the file.
    for (size_t at = body.find("8=FIX"); at != std::string::npos;) {
      const size_t next = body.find("8=FIX", at + 1);
      const std::string msg = body.substr(at, next == std::string::npos ? next : next - at);
      if (msg.find(type) != std::string::npos) {
        const size_t seq = msg.find(
            "\x01"
            "34=");
        // Skips the SOH and "34=", four characters; stoll then stops at the next SOH, so 34=17
        // gives 17.
        if (seq != std::string::npos) out.push_back(std::stoll(msg.substr(seq + 4)));
      }
      at = next;
    }
  }
  return out;
}

}  // namespace fix::test
