// What the service's tests run against: real nats-server processes on free loopback ports
// (one node, or a three-node JetStream cluster), provider-sim, the fix-gateway program, and a
// small libnats client that sends commands and reads the streams back.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nats/nats.h>
#include <nlohmann/json.hpp>

#include "test_support.hpp"

namespace fix::test {

// One nats-server with JetStream, its store in a directory of its own; stopped when destroyed.
class NatsNode {
 public:
  // `routes`: the cluster's route ports, this node's own among them (`clusterPort`); empty:
  // a single node.
  NatsNode(std::string name, int clientPort, std::string storeDir, int clusterPort = 0,
           std::vector<int> routes = {});
  bool start();  // starts the process and waits until it says it is ready
  void kill();   // SIGKILL
  bool running() const { return process_ != nullptr; }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  int port_;
  std::string storeDir_;
  int clusterPort_;
  std::vector<int> routes_;
  std::unique_ptr<ChildProcess> process_;
  bool started_ = false;
  int portRetries_ = 0;
};

// A three-node cluster on loopback.
class NatsCluster {
 public:
  explicit NatsCluster(const TempDir& dir);
  bool start();
  std::vector<std::unique_ptr<NatsNode>> nodes;
  std::vector<std::string> urls() const;
};

// provider-sim on a free port, its messages kept in a QuickFIX file store under `storeDir`.
class ProviderSim {
 public:
  ProviderSim(double rate, const std::string& storeDir);
  int port() const { return port_; }
  ChildProcess& process() { return *process_; }
  // The lines of its standard output that start with `start`.
  std::vector<std::string> linesStarting(std::string_view start) const;

 private:
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

// A client of the bus: commands by request/reply, and the streams read back message by message.
class BusClient {
 public:
  explicit BusClient(const std::vector<std::string>& urls);
  ~BusClient();
  bool connected() const { return nc_ != nullptr; }
  // The reply to `request` on `subject`, parsed; null when none came within `limit`.
  nlohmann::json request(const std::string& subject, const nlohmann::json& request,
                         std::chrono::milliseconds limit = 5s);
  // Every message of `stream`, oldest first, with its subject and Msg-Id beside the payload
  // (keys "_subject" and "_msgId").
  std::vector<nlohmann::json> readStream(const std::string& stream);
  // Whether JetStream answers (a cluster has elected its meta leader).
  bool jetStreamReady();
  // The stream's leader's name, empty when unknown.
  std::string leaderOf(const std::string& stream);

 private:
  natsConnection* nc_ = nullptr;
  jsCtx* js_ = nullptr;
};

// fix-gateway run on a settings file; its standard output and error are read line by line.
class ServiceProcess {
 public:
  explicit ServiceProcess(const std::string& settingsFile);
  // Waits for the line saying it runs; false when it did not come.
  bool waitRunning(std::chrono::milliseconds limit = 20s);
  int httpPort() const;
  ChildProcess& process() { return *process_; }
  // The body of GET `path` on its HTTP port, with the status code first ("200 ok\n").
  std::string get(const std::string& path) const;

 private:
  std::unique_ptr<ChildProcess> process_;
};

// The settings of one session, ORLEQ1, to `providerPort`, supervised, with a [nats] table for
// `urls` and an HTTP port picked by the system; `natsExtra` is added to [nats].
std::string serviceSettings(const TempDir& dir, int providerPort,
                            const std::vector<std::string>& urls, int replicas = 1,
                            const std::string& natsExtra = "");

// The MsgSeqNums (34) of the messages of type `msgType` in a QuickFIX file store's body file.
std::vector<int64_t> sentSeqNums(const std::string& storeDir, std::string_view msgType);

}  // namespace fix::test
