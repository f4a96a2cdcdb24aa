// The gateway's configuration, read from variables.
#include <cstdlib>
#include <set>
#include <string_view>

#include "fixgw/session_config.hpp"
#include "log.hpp"
#include "wire/framing.hpp"
#include "wire/peer_text.hpp"

namespace fix {

namespace {

// Deployment endpoints. The provider's FIX server and its proxy default to this machine, so
// a fresh install reaches a local simulated provider; a deployment sets ORLEQ_HOST and
// ORLEQ_PROXY_HOST. The LMAX names are placeholders under the reserved .invalid domain.
constexpr const char* kLmaxProdHost = "fix.lmax-prod.invalid";
constexpr const char* kLmaxDemoHost = "fix.lmax-demo.invalid";
constexpr const char* kOrleqHost = "127.0.0.1";
constexpr const char* kOrleqProxyHost = "127.0.0.1";
constexpr const char* kOrleqTradingAccount = "";
constexpr int64_t kOrleqPort = 12336;
constexpr int64_t kOrleqProxyPort = 49527;

// Reads variables with their defaults; an empty value counts as unset.
class Variables {
 public:
  explicit Variables(const EnvLookup& env) : env_(env) {}

  std::string text(const std::string& key, const std::string& defaultValue) {
    std::optional<std::string> v = lookup(key);
    return v ? *v : defaultValue;
  }

  int64_t integer(const std::string& key, int64_t defaultValue) {
    std::optional<std::string> v = lookup(key);
    if (!v) return defaultValue;
    std::optional<int64_t> parsed = parseDecimalInt(*v);
    if (!parsed) warnNotUnderstood(key, *v, "a decimal integer", std::to_string(defaultValue));
    return parsed.value_or(defaultValue);
  }

  bool flag(const std::string& key, bool defaultValue) {
    std::optional<std::string> v = lookup(key);
    if (!v) return defaultValue;
    // Only the exact "true" turns a flag on; "false" is understood too, anything else is taken
    // as false and said so.
    if (*v == "true") return true;
    if (*v != "false") warnNotUnderstood(key, *v, "\"true\" or \"false\"", "false");
    return false;
  }

 private:
  std::optional<std::string> lookup(const std::string& key) {
    std::optional<std::string> v = env_ ? env_(key) : std::nullopt;
    if (!v || v->empty()) return std::nullopt;
    return v;
  }

  // Two sessions read the same shared variables: one line per variable is enough.
  void warnNotUnderstood(const std::string& key, const std::string& value,
                         std::string_view expected, const std::string& used) {
    if (!warned_.insert(key).second) return;
    logf("[FIX] {}=\"{}\" is not {}; using {}", key, PeerText{value}, expected, used);
  }

  const EnvLookup& env_;
  std::set<std::string> warned_;
};

SessionConfig lmax(const char* id, const char* name, const char* host, const char* sender,
                   const char* target) {
  SessionConfig s;
  s.ID = id;
  s.Name = name;
  s.Host = host;
  s.Port = 443;
  s.SenderCompID = sender;
  s.TargetCompID = target;
  return s;
}

SessionConfig orleq(Variables& v, const std::string& id, const char* name) {
  SessionConfig s;
  s.ID = id;
  s.Name = name;
  s.Host = v.text("ORLEQ_HOST", kOrleqHost);
  s.Port = v.integer("ORLEQ_PORT", kOrleqPort);
  s.SenderCompID = v.text(id + "_SENDER_COMP_ID", id);
  s.TargetCompID = v.text("ORLEQ_TARGET_COMP_ID", "ORLEQ");
  s.Username = v.text(id + "_USERNAME", id);
  s.Password = v.text(id + "_PASSWORD", "");
  s.TradingAccount = v.text("ORLEQ_TRADING_ACCOUNT", kOrleqTradingAccount);
  s.SSL = v.flag("ORLEQ_SSL", false);
  s.UseProxy = v.flag("ORLEQ_USE_PROXY", true);
  s.ProxyHost = v.text("ORLEQ_PROXY_HOST", kOrleqProxyHost);
  s.ProxyPort = v.integer("ORLEQ_PROXY_PORT", kOrleqProxyPort);
  s.ProxyUsername = v.text("ORLEQ_PROXY_USERNAME", "");
  s.ProxyPassword = v.text("ORLEQ_PROXY_PASSWORD", "");
  s.ResetSeqNumFlag = v.flag("FIX_RESET_SEQ", false);
  return s;
}

}  // namespace

std::optional<std::string> processEnvironment(const std::string& key) {
  const char* v = std::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

GatewayConfig loadConfig(const EnvLookup& env) {
  Variables v(env);
  GatewayConfig config;
  config.storeDir = v.text("FIX_STORE_DIR", "./fixstore");
  config.sessions.push_back(
      lmax("LMAX_PROD", "LMAX Exchange", kLmaxProdHost, "ZOLT_BROKER", "LMAX"));
  config.sessions.push_back(
      lmax("LMAX_DEMO", "LMAX Demo", kLmaxDemoHost, "ZOLT_BROKER_DEMO", "LMAX_DEMO"));
  config.sessions.push_back(orleq(v, "ORLEQ1", "ORLEQ Trading Account"));
  config.sessions.push_back(orleq(v, "ORLEQ2", "ORLEQ Market Data Feed"));
  return config;
}

}  // namespace fix
