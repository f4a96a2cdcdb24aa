// The gateway as a service on NATS JetStream: the settings file's sessions, their records
// published through the bus sink, commands taken from the bus, and the HTTP port for health
// and metrics. The program (fix-gateway) makes one, connects it and stops it on a signal.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "bus_connection.hpp"
#include "bus_settings.hpp"
#include "bus_sink.hpp"
#include "commands.hpp"
#include "failover_runner.hpp"
#include "fixgw/gateway.hpp"
#include "http_server.hpp"
#include "metrics.hpp"

namespace fix::service {

struct ServiceOptions {
  std::string settingsFile;
  EnvLookup env = processEnvironment;
  Timings timings;
};

class GatewayService {
 public:
  // Reads the settings, connects to NATS (in the background when it is not there yet), creates
  // the streams when it can, opens the spill files and the HTTP port, and subscribes to the
  // command subjects. The sessions are not connected yet.
  static Result<std::unique_ptr<GatewayService>> open(ServiceOptions options);
  ~GatewayService();

  // Connects every session of the settings file; with [failover], each once this node holds
  // it.
  void connectAll();
  // Once a second or so: publishes the connect failures of supervised sessions as events.
  void tick();
  // Logout on every session, everything read published or spilled, everything stopped.
  void shutdown();

  bool ready(std::string& why) const;
  std::string metrics() const;
  // With [failover]: this node and, per session, who holds it, the lease's age and the current
  // block, as JSON; null without.
  nlohmann::ordered_json failoverStatus() const;
  int httpPort() const { return http_ ? http_->port() : 0; }
  FIXGateway& gateway() { return *gateway_; }

 private:
  GatewayService() = default;
  HttpAnswer serveHttp(const std::string& path) const;

  ServiceSettings settings_;
  BusMetrics metrics_;
  std::unique_ptr<BusConnection> bus_;
  std::shared_ptr<BusSink> sink_;
  std::unique_ptr<FIXGateway> gateway_;
  std::unique_ptr<CommandServer> commands_;
  std::unique_ptr<HttpServer> http_;
  std::map<std::string, std::shared_ptr<SessionFence>> fences_;
  std::unique_ptr<FailoverRunner> failover_;
  std::vector<std::string> sessions_;
  std::map<std::string, std::string> lastErrors_;
  bool stopped_ = false;
};

}  // namespace fix::service
