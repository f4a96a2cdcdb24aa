// Two fix-gateway processes, nodes A and B, for one session against the scripted acceptor, on
// a three-node nats-server cluster on loopback, with short lease times so that a case takes
// seconds.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "bus_harness.hpp"
#include "failover_acceptor.hpp"

namespace fix::test {

struct LeaseTimes {
  int ttlMs = 3000;
  int marginMs = 1000;
  int renewMs = 500;
  int requestTimeoutMs = 1000;
  int blockSize = 20;
};

class FailoverRig {
 public:
  explicit FailoverRig(LeaseTimes times = {});
  // The cluster started and answering JetStream requests.
  bool start();
  // fix-gateway as node `name`, with a store of its own; waits until it runs.
  std::unique_ptr<ServiceProcess> startNode(const std::string& name);
  // GET /failover of a node, parsed; null when it does not answer.
  static nlohmann::json failover(const ServiceProcess& node);
  // Places an order through the bus; true once the holder has sent it.
  bool placeOrder(const std::string& clOrdID);
  // The highest MsgSeqNum the acceptor took on connection `conn` without PossDup.
  int64_t highestOn(int conn) const;
  // Everything the acceptor saw, one line per message, for a failure's message.
  std::string wire() const;

  const LeaseTimes times;
  TempDir dir;
  NatsCluster cluster{dir};
  ScriptedAcceptor acceptor{std::chrono::milliseconds(2500)};
  std::unique_ptr<BusClient> client;
};

// The process's output, for a failure's message.
std::string output(ServiceProcess& p);

}  // namespace fix::test
