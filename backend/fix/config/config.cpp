// The gateway's configuration, read from variables.
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string_view>

#include "config/setting_values.hpp"
#include "fixgw/session_config.hpp"
#include "log.hpp"
#include "schedule/schedule.hpp"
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

  // A positive duration: "250ms", "1.5s", "2m", "1h", or a plain number of seconds.
  std::chrono::milliseconds duration(const std::string& key, std::chrono::milliseconds def) {
    std::optional<std::string> v = lookup(key);
    if (!v) return def;
    std::optional<std::chrono::milliseconds> parsed = parseDuration(*v);
    if (!parsed)
      warnNotUnderstood(key, *v, "a positive duration (250ms, 2s, 1m, 1h)",
                        std::to_string(def.count()) + "ms");
    return parsed.value_or(def);
  }

  bool isSet(const std::string& key) { return lookup(key).has_value(); }

  // A value that the schedule reads with `parse`. One not understood is said, and leaves the
  // schedule unusable, so that the session refuses to connect rather than run around the clock.
  template <typename T, typename Parse>
  std::optional<T> scheduleValue(const std::string& key, Parse parse, std::string_view expected,
                                 bool& broken) {
    std::optional<std::string> v = lookup(key);
    if (!v) return std::nullopt;
    std::optional<T> parsed = parse(*v);
    if (!parsed) {
      warnNotUnderstood(key, *v, expected, "no connection until it is mended");
      broken = true;
    }
    return parsed;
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

// Supervision of the ORLEQ sessions, off unless ORLEQ_RECONNECT is "true".
SupervisionConfig orleqSupervision(Variables& v) {
  SupervisionConfig s;
  s.Enabled = v.flag("ORLEQ_RECONNECT", false);
  s.ReconnectInterval = v.duration("ORLEQ_RECONNECT_INTERVAL", s.ReconnectInterval);
  s.MaxReconnectInterval = v.duration("ORLEQ_RECONNECT_MAX_INTERVAL", s.MaxReconnectInterval);
  s.StableAfter = v.duration("ORLEQ_RECONNECT_STABLE_AFTER", s.StableAfter);

  bool broken = false;
  constexpr std::string_view kTime = "a time of day (HH:MM or HH:MM:SS)";
  constexpr std::string_view kDay = "a day of the week (Mon or Monday)";
  using std::chrono::seconds;
  using std::chrono::weekday;
  const auto start =
      v.scheduleValue<seconds>("ORLEQ_SCHEDULE_START", parseTimeOfDay, kTime, broken);
  const auto end = v.scheduleValue<seconds>("ORLEQ_SCHEDULE_END", parseTimeOfDay, kTime, broken);
  auto startDay = v.scheduleValue<weekday>("ORLEQ_SCHEDULE_START_DAY", parseWeekday, kDay, broken);
  auto endDay = v.scheduleValue<weekday>("ORLEQ_SCHEDULE_END_DAY", parseWeekday, kDay, broken);
  auto days = v.scheduleValue<std::vector<weekday>>("ORLEQ_SCHEDULE_DAYS", parseWeekdays,
                                                    "a list of days (Sun,Mon,Tue)", broken);
  const bool anySet = start || end || startDay || endDay || days || broken ||
                      v.isSet("ORLEQ_SCHEDULE_TIMEZONE") || v.isSet("ORLEQ_SCHEDULE_RESET");
  if (!anySet) return s;

  TradingSchedule schedule;
  // A missing or unreadable time leaves one the calendar refuses: the session then says why
  // when it is asked to connect.
  constexpr seconds kUnusable(-1);
  schedule.StartTime = start && !broken ? *start : kUnusable;
  schedule.EndTime = end ? *end : kUnusable;
  schedule.StartDay = startDay;
  schedule.EndDay = endDay;
  schedule.Days = std::move(days).value_or(std::vector<weekday>{});
  schedule.TimeZone = v.text("ORLEQ_SCHEDULE_TIMEZONE", "UTC");
  schedule.ResetSeqNums = v.flag("ORLEQ_SCHEDULE_RESET", false);
  s.Schedule = std::move(schedule);
  return s;
}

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
  s.Supervision = orleqSupervision(v);
  if (v.isSet("ORLEQ_ORDER_RESEND_MAX_AGE"))
    s.OrderResendMaxAge = v.duration("ORLEQ_ORDER_RESEND_MAX_AGE", std::chrono::hours(24));
  return s;
}

}  // namespace

std::optional<std::chrono::milliseconds> parseDuration(std::string_view text) {
  double number = 0;
  const char* end = text.data() + text.size();
  auto [rest, ec] = std::from_chars(text.data(), end, number);
  if (ec != std::errc() || rest == text.data() || !(number > 0)) return std::nullopt;
  const std::string_view unit(rest, static_cast<size_t>(end - rest));
  double ms = 0;
  if (unit == "ms") {
    ms = number;
  } else if (unit.empty() || unit == "s") {
    ms = number * 1e3;
  } else if (unit == "m") {
    ms = number * 60e3;
  } else if (unit == "h") {
    ms = number * 3600e3;
  } else {
    return std::nullopt;
  }
  if (ms < 1 || ms > 1e12) return std::nullopt;
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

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
