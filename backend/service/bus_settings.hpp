// The service's own tables of the settings file: [nats] (servers, credentials, TLS, streams,
// subjects, the publishing window and the spill file), [service] (the HTTP port) and
// [failover] (see failover_settings.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "failover_settings.hpp"
#include "fixgw/error.hpp"
#include "fixgw/session_config.hpp"

namespace fix::service {

struct NatsSettings {
  std::vector<std::string> servers{"nats://127.0.0.1:4222"};
  std::string user;
  std::string password;         // from the variable password_env names; never logged
  std::string token;            // from the variable token_env names; never logged
  std::string credentialsFile;  // a .creds file (JWT and NKey seed)
  bool tls = false;
  std::string tlsCAFile;
  std::string tlsCertFile;
  std::string tlsKeyFile;
  std::string subjectPrefix = "fixgw";
  std::string mdStream = "FIXGW_MD";
  std::string execStream = "FIXGW_EXEC";
  int replicas = 1;
  std::chrono::seconds mdMaxAge{3600};
  std::chrono::seconds execMaxAge{7 * 24 * 3600};
  std::chrono::seconds duplicateWindow{600};
  // How long a publish waits for its acknowledgement before the bus counts as down.
  std::chrono::milliseconds ackWait{2000};
  // Publishes in flight at once, per session.
  int maxPending = 1024;
  std::string spillDir;  // empty: <store_dir>/spill
  int64_t spillMaxBytes = 256LL << 20;
  // Symbols whose latest quote is kept, per session, while the bus is down; beyond, dropped.
  size_t conflateMaxSymbols = 10000;
};

struct ServiceSettings {
  NatsSettings nats;
  std::string http = "127.0.0.1:9464";  // empty: no HTTP port
  FailoverSettings failover;
};

// The top-level tables this reads, which the gateway leaves alone.
std::vector<std::string> serviceTables();

// Reads [nats], [service] and [failover] of `path` (each optional); an error names the file, the
// line and the key. `storeDir` gives the default spill directory.
Result<ServiceSettings> loadServiceSettings(const std::string& path, const EnvLookup& env,
                                            const std::string& storeDir);

}  // namespace fix::service
