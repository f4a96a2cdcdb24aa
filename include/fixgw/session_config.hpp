// What a gateway is configured with: one SessionConfig per provider session, and where the
// sessions keep their files. Plain values, read once when the gateway is made.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fix {

// One session with a liquidity provider: where it connects, as whom, and how.
struct SessionConfig {
  std::string ID;
  std::string Name;
  std::string Host;
  int64_t Port = 0;
  std::string SenderCompID;
  std::string TargetCompID;
  std::string Username;
  std::string Password;
  std::string TradingAccount;
  std::string BeginString = "FIX.4.4";
  bool SSL = false;
  bool UseProxy = false;
  std::string ProxyHost;
  int64_t ProxyPort = 0;
  std::string ProxyUsername;
  std::string ProxyPassword;
  // Start the numbers again at 1 at every logon, and say so with 141=Y.
  bool ResetSeqNumFlag = false;
};

struct GatewayConfig {
  std::string storeDir;  // the sessions' sequence files and journals
  std::vector<SessionConfig> sessions;
};

// Reads one configuration variable; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& key)>;
// The lookup the product uses: the process environment.
std::optional<std::string> processEnvironment(const std::string& key);

// The gateway's configuration from variables: the two LMAX sessions, fixed, and the two ORLEQ
// sessions, which the ORLEQ_* and FIX_* variables shape. A value that is set but not
// understood is logged once, with the value used instead.
GatewayConfig loadConfig(const EnvLookup& env);

}  // namespace fix
