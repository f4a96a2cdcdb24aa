// The session table, configuration from the environment, and the status snapshot.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_session.hpp"
#include "fixgw/gateway.hpp"
#include "fixgw/session_config.hpp"
#include "test_support.hpp"

namespace fix {
namespace {

using Env = std::map<std::string, std::string>;

// The configured session of that ID; the test fails when there is none.
const SessionConfig& session(const GatewayConfig& config, const std::string& id) {
  // The result refers into `config`, so the caller must keep that object alive while it uses the
  // session. The tests here load into a named variable for this reason.
  for (const SessionConfig& s : config.sessions)
    if (s.ID == id) return s;
  // ADD_FAILURE records the failure but does not leave the function, so a reference still has to
  // be returned.
  ADD_FAILURE() << "no session " << id;
  // Static, so that the returned reference stays valid after the call. The caller's checks then
  // run against default values instead of a dangling object.
  static const SessionConfig none;
  return none;
}

// GoogleTest builds a new fixture for each test, so no store files carry over from one case to the
// next. Gateways made inside a test body are destroyed before these members, so the directory
// outlives them.
class Config : public ::testing::Test {
 protected:
  // Configuration alone: no gateway, no files.
  static GatewayConfig load(Env env) { return loadConfig(test::mapEnv(std::move(env))); }
  // Every gateway of these tests keeps its files in the test's own directory unless the case
  // sets FIX_STORE_DIR itself.
  std::unique_ptr<FIXGateway> make(Env env) {
    // try_emplace leaves a key that is already there alone, even when its value is empty. A case
    // that passes FIX_STORE_DIR="" therefore still reaches the gateway with the empty text.
    env.try_emplace("FIX_STORE_DIR", dir.path());
    return NewFIXGateway(test::mapEnv(std::move(env)), test::fastTimings());
  }

  test::TempDir dir;
  test::LogCapture log;  // keeps the construction lines off standard error
};

// Pins the built-in session table. What differs per session stands in the rows below; what depends
// only on the family (LMAX or ORLEQ) is worked out from the ID inside the loop.
TEST_F(Config, DefaultsWithEmptyEnvironment) {
  // The store directory is the one variable set, because a gateway left to its default would
  // create ./fixstore in the working directory.
  FIXGateway gw(test::mapEnv({{"FIX_STORE_DIR", dir.path()}}), test::fastTimings());
  auto status = gw.GetDetailedStatus();

  struct Want {
    const char* id;
    const char* name;
    int64_t port;
    const char* sender;
    const char* target;
  };
  const std::vector<Want> want = {
      {"LMAX_PROD", "LMAX Exchange", 443, "ZOLT_BROKER", "LMAX"},
      {"LMAX_DEMO", "LMAX Demo", 443, "ZOLT_BROKER_DEMO", "LMAX_DEMO"},
      {"ORLEQ1", "ORLEQ Trading Account", 12336, "ORLEQ1", "ORLEQ"},
      {"ORLEQ2", "ORLEQ Market Data Feed", 12336, "ORLEQ2", "ORLEQ"},
  };
  // Together with the lookup of four different IDs in the loop, this count shows that there are no
  // sessions beyond these four.
  ASSERT_EQ(status.size(), 4u);
  for (const auto& w : want) {
    SCOPED_TRACE(w.id);
    // Fatal on purpose: at() on the next line would throw for a missing ID and end the test
    // without a clear message.
    ASSERT_EQ(status.count(w.id), 1u);
    const SessionInfo& info = status.at(w.id);
    EXPECT_EQ(info.ID, w.id);
    EXPECT_EQ(info.Name, w.name);
    EXPECT_EQ(info.Status, "DISCONNECTED");
    EXPECT_EQ(info.Port, w.port);
    EXPECT_EQ(info.SenderCompID, w.sender);
    EXPECT_EQ(info.TargetCompID, w.target);
    // The directory is new and holds no .seqnums file, so both numbers start at 0. The store
    // directory test below shows them read from a file instead.
    EXPECT_EQ(info.OutSeqNum, 0);
    EXPECT_EQ(info.InSeqNum, 0);
    // A default WallTime stands for "no heartbeat yet"; formatRFC3339 writes it as
    // 0001-01-01T00:00:00Z.
    EXPECT_EQ(info.LastHeartbeat, WallTime{});

    const SessionConfig* s = gw.Session(w.id);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->ID, w.id);
    EXPECT_EQ(s->BeginString, "FIX.4.4");
    EXPECT_FALSE(s->SSL);
    EXPECT_FALSE(s->ResetSeqNumFlag);
    EXPECT_TRUE(s->Password.empty());
    EXPECT_TRUE(s->ProxyUsername.empty());
    EXPECT_TRUE(s->ProxyPassword.empty());
    // The two families differ in their defaults: ORLEQ sessions go through a proxy on port 49527
    // and log in with their own ID as user name, while LMAX sessions have no proxy and an empty
    // user name.
    const bool orleq = std::string_view(w.id).starts_with("ORLEQ");
    EXPECT_EQ(s->UseProxy, orleq);
    EXPECT_EQ(s->ProxyPort, orleq ? 49527 : 0);
    EXPECT_EQ(s->Username, orleq ? w.id : "");
    // Host names are checked for being present or absent, not for their text, so a changed default
    // address does not break this test.
    EXPECT_EQ(s->ProxyHost.empty(), !orleq);
    EXPECT_FALSE(s->Host.empty());
  }
  // Both ORLEQ sessions take their host from one shared setting, so their defaults must agree too.
  EXPECT_EQ(gw.Session("ORLEQ1")->Host, gw.Session("ORLEQ2")->Host);
  EXPECT_EQ(gw.Session("NOPE"), nullptr);
  // Asked of the configuration alone, since making a gateway with this default would leave a
  // directory behind.
  EXPECT_EQ(load({}).storeDir, "./fixstore");
  EXPECT_EQ(gw.GetMarketData().capacity(), 10000u);
  EXPECT_EQ(gw.GetMarketDataRejects().capacity(), 100u);
  EXPECT_EQ(gw.GetExecutionReports().capacity(), 1000u);
  EXPECT_EQ(gw.GetPositions().capacity(), 1000u);
  EXPECT_EQ(gw.GetTrades().capacity(), 5000u);
  EXPECT_EQ(gw.GetOrderStatuses().capacity(), 1000u);
}

// One environment, and the value it must give each ORLEQ session.
struct EnvCase {
  const char* label;
  Env env;
  // Turns one setting into text, so that flags, numbers and strings can share a single table and a
  // single comparison.
  std::function<std::string(const SessionConfig&)> field;
  std::string orleq1;
  std::string orleq2;
};

std::string boolText(bool b) {
  return b ? "true" : "false";
}

// These readers capture nothing and are named because several rows use them; readers needed by few
// rows are written in place.
const auto useProxy = [](const SessionConfig& s) { return boolText(s.UseProxy); };
const auto ssl = [](const SessionConfig& s) { return boolText(s.SSL); };
const auto resetSeq = [](const SessionConfig& s) { return boolText(s.ResetSeqNumFlag); };
// The port is held as a 64-bit number and not cut to the range of TCP ports, which is why the rows
// can expect -1 and 9223372036854775807.
const auto port = [](const SessionConfig& s) { return std::to_string(s.Port); };
const auto proxyPort = [](const SessionConfig& s) { return std::to_string(s.ProxyPort); };

TEST_F(Config, EnvironmentTable) {
  // Bad input falls back differently by type. A flag that is set to unknown text becomes false,
  // not its default: ORLEQ_USE_PROXY="no" gives false although unset gives true. A number that
  // does not parse as a whole returns to its default, so "1080x" gives 49527 and not 1080.
  const std::vector<EnvCase> cases = {
      // Booleans: only the exact text "true" is true; unset or empty takes the default.
      {"proxy false", {{"ORLEQ_USE_PROXY", "false"}}, useProxy, "false", "false"},
      {"proxy no", {{"ORLEQ_USE_PROXY", "no"}}, useProxy, "false", "false"},
      {"proxy TRUE", {{"ORLEQ_USE_PROXY", "TRUE"}}, useProxy, "false", "false"},
      {"proxy 1", {{"ORLEQ_USE_PROXY", "1"}}, useProxy, "false", "false"},
      {"proxy ' true'", {{"ORLEQ_USE_PROXY", " true"}}, useProxy, "false", "false"},
      {"proxy true", {{"ORLEQ_USE_PROXY", "true"}}, useProxy, "true", "true"},
      {"proxy unset", {}, useProxy, "true", "true"},
      {"proxy empty", {{"ORLEQ_USE_PROXY", ""}}, useProxy, "true", "true"},
      {"ssl True", {{"ORLEQ_SSL", "True"}}, ssl, "false", "false"},
      {"ssl 1", {{"ORLEQ_SSL", "1"}}, ssl, "false", "false"},
      {"ssl true", {{"ORLEQ_SSL", "true"}}, ssl, "true", "true"},
      {"ssl empty", {{"ORLEQ_SSL", ""}}, ssl, "false", "false"},
      {"reset true", {{"FIX_RESET_SEQ", "true"}}, resetSeq, "true", "true"},
      {"reset yes", {{"FIX_RESET_SEQ", "yes"}}, resetSeq, "false", "false"},
      // Integers: a decimal integer with an optional sign, else the default; no range check.
      {"port abc", {{"ORLEQ_PORT", "abc"}}, port, "12336", "12336"},
      {"port leading blank", {{"ORLEQ_PORT", " 12336"}}, port, "12336", "12336"},
      {"port trailing blank", {{"ORLEQ_PORT", "8000 "}}, port, "12336", "12336"},
      {"port +8000", {{"ORLEQ_PORT", "+8000"}}, port, "8000", "8000"},
      {"port -1", {{"ORLEQ_PORT", "-1"}}, port, "-1", "-1"},
      {"port 0", {{"ORLEQ_PORT", "0"}}, port, "0", "0"},
      {"port beyond int64", {{"ORLEQ_PORT", "99999999999999999999"}}, port, "12336", "12336"},
      {"port int64 max",
       {{"ORLEQ_PORT", "9223372036854775807"}},
       port,
       "9223372036854775807",
       "9223372036854775807"},
      {"port empty", {{"ORLEQ_PORT", ""}}, port, "12336", "12336"},
      {"port 5000", {{"ORLEQ_PORT", "5000"}}, port, "5000", "5000"},
      {"proxy port 1080", {{"ORLEQ_PROXY_PORT", "1080"}}, proxyPort, "1080", "1080"},
      {"proxy port x", {{"ORLEQ_PROXY_PORT", "1080x"}}, proxyPort, "49527", "49527"},
      // Texts: per-session variables touch one session, shared ones both.
      {"sender 1",
       {{"ORLEQ1_SENDER_COMP_ID", "S1"}},
       [](const SessionConfig& s) { return s.SenderCompID; },
       "S1",
       "ORLEQ2"},
      {"sender 2",
       {{"ORLEQ2_SENDER_COMP_ID", "S2"}},
       [](const SessionConfig& s) { return s.SenderCompID; },
       "ORLEQ1",
       "S2"},
      {"sender empty",
       {{"ORLEQ1_SENDER_COMP_ID", ""}},
       [](const SessionConfig& s) { return s.SenderCompID; },
       "ORLEQ1",
       "ORLEQ2"},
      {"target",
       {{"ORLEQ_TARGET_COMP_ID", "PROV"}},
       [](const SessionConfig& s) { return s.TargetCompID; },
       "PROV",
       "PROV"},
      {"username 2",
       {{"ORLEQ2_USERNAME", "md-user"}},
       [](const SessionConfig& s) { return s.Username; },
       "ORLEQ1",
       "md-user"},
      {"password 1",
       {{"ORLEQ1_PASSWORD", "pw1"}},
       [](const SessionConfig& s) { return s.Password; },
       "pw1",
       ""},
      {"host",
       {{"ORLEQ_HOST", "10.1.2.3"}},
       [](const SessionConfig& s) { return s.Host; },
       "10.1.2.3",
       "10.1.2.3"},
      {"account",
       {{"ORLEQ_TRADING_ACCOUNT", "12345"}},
       [](const SessionConfig& s) { return s.TradingAccount; },
       "12345",
       "12345"},
      {"proxy host",
       {{"ORLEQ_PROXY_HOST", "proxy.example"}},
       [](const SessionConfig& s) { return s.ProxyHost; },
       "proxy.example",
       "proxy.example"},
      {"proxy credentials",
       {{"ORLEQ_PROXY_USERNAME", "pu"}, {"ORLEQ_PROXY_PASSWORD", "pp"}},
       [](const SessionConfig& s) { return s.ProxyUsername + "/" + s.ProxyPassword; },
       "pu/pp",
       "pu/pp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row is loaded from its own variables alone, so a setting of one row cannot affect the
    // next.
    const GatewayConfig config = load(c.env);
    ASSERT_EQ(config.sessions.size(), 4u);
    // Both sessions are read in every row, which shows that a per-session variable leaves the
    // other session at its default and that a shared one reaches both.
    EXPECT_EQ(c.field(session(config, "ORLEQ1")), c.orleq1);
    EXPECT_EQ(c.field(session(config, "ORLEQ2")), c.orleq2);
  }
}

TEST_F(Config, LmaxSessionsIgnoreTheEnvironment) {
  // The baseline with nothing set. Values not spelled out in this test, such as the host, are
  // compared with it.
  const GatewayConfig plain = load({});
  // Every value here differs from the LMAX default of the same setting, for example port 1 against
  // 443, so a variable that leaked into an LMAX session would show.
  const GatewayConfig configured = load({
      {"ORLEQ_HOST", "10.9.9.9"},
      {"ORLEQ_PORT", "1"},
      {"ORLEQ_TARGET_COMP_ID", "X"},
      {"ORLEQ_TRADING_ACCOUNT", "99999"},
      {"ORLEQ_SSL", "true"},
      {"ORLEQ_USE_PROXY", "true"},
      {"ORLEQ_PROXY_HOST", "10.9.9.8"},
      {"ORLEQ_PROXY_PORT", "2"},
      {"ORLEQ_PROXY_USERNAME", "u"},
      {"ORLEQ_PROXY_PASSWORD", "p"},
      {"FIX_RESET_SEQ", "true"},
  });
  for (const char* id : {"LMAX_PROD", "LMAX_DEMO"}) {
    SCOPED_TRACE(id);
    const SessionConfig& a = session(plain, id);
    const SessionConfig& b = session(configured, id);
    EXPECT_EQ(b.Host, a.Host);
    EXPECT_EQ(b.Port, 443);
    EXPECT_EQ(b.TargetCompID, a.TargetCompID);
    EXPECT_EQ(b.TradingAccount, "");
    EXPECT_FALSE(b.SSL);
    EXPECT_FALSE(b.UseProxy);
    EXPECT_EQ(b.ProxyHost, "");
    EXPECT_EQ(b.ProxyPort, 0);
    EXPECT_EQ(b.ProxyUsername, "");
    EXPECT_EQ(b.ProxyPassword, "");
    EXPECT_FALSE(b.ResetSeqNumFlag);
    EXPECT_EQ(b.Username, "");
    EXPECT_EQ(b.Password, "");
  }
  // The counter-check: the same variables did take effect on the ORLEQ sessions. Without it the
  // test would also pass if the environment were not read at all.
  EXPECT_TRUE(session(configured, "ORLEQ1").ResetSeqNumFlag);
  EXPECT_TRUE(session(configured, "ORLEQ2").SSL);
}

// A value that is set but not understood still falls back as before, and is said once, with
// the value it held and the value used. Values that are understood say nothing.
TEST_F(Config, ValuesNotUnderstoodAreLoggedOnce) {
  struct Case {
    std::string key;
    std::string value;
    std::string line;  // empty: no line
  };
  // The value named after "using" follows the type: numbers and durations name their default,
  // flags name false even where the default is true, and a broken schedule names no value but
  // blocks the connection. Control characters are written as escapes, so "yes\r\n" cannot split
  // the log line. Durations are reported in milliseconds, so the 24 hour default reads 86400000ms.
  const std::vector<Case> cases = {
      {"ORLEQ_PORT", "12336x", "[FIX] ORLEQ_PORT=\"12336x\" is not a decimal integer; using 12336"},
      {"ORLEQ_PROXY_PORT", " 8080",
       "[FIX] ORLEQ_PROXY_PORT=\" 8080\" is not a decimal integer; using 49527"},
      {"ORLEQ_SSL", "TRUE", "[FIX] ORLEQ_SSL=\"TRUE\" is not \"true\" or \"false\"; using false"},
      {"ORLEQ_USE_PROXY", "1",
       "[FIX] ORLEQ_USE_PROXY=\"1\" is not \"true\" or \"false\"; using false"},
      {"FIX_RESET_SEQ", "yes\r\n",
       "[FIX] FIX_RESET_SEQ=\"yes\\r\\n\" is not \"true\" or \"false\"; using false"},
      {"ORLEQ_SSL", "false", ""},
      {"ORLEQ_PORT", "+8000", ""},
      {"ORLEQ_RECONNECT_INTERVAL", "soon",
       "[FIX] ORLEQ_RECONNECT_INTERVAL=\"soon\" is not a positive duration (250ms, 2s, 1m, 1h); "
       "using 1000ms"},
      {"ORLEQ_RECONNECT_MAX_INTERVAL", "-5s",
       "[FIX] ORLEQ_RECONNECT_MAX_INTERVAL=\"-5s\" is not a positive duration (250ms, 2s, 1m, "
       "1h); using 30000ms"},
      {"ORLEQ_SCHEDULE_START", "25:00",
       "[FIX] ORLEQ_SCHEDULE_START=\"25:00\" is not a time of day (HH:MM or HH:MM:SS); using no "
       "connection until it is mended"},
      {"ORLEQ_SCHEDULE_DAYS", "Mon,Mon",
       "[FIX] ORLEQ_SCHEDULE_DAYS=\"Mon,Mon\" is not a list of days (Sun,Mon,Tue); using no "
       "connection until it is mended"},
      {"ORLEQ_RECONNECT_STABLE_AFTER", "90s", ""},
      {"ORLEQ_ORDER_RESEND_MAX_AGE", "2m", ""},
      {"ORLEQ_ORDER_RESEND_MAX_AGE", "never",
       "[FIX] ORLEQ_ORDER_RESEND_MAX_AGE=\"never\" is not a positive duration (250ms, 2s, 1m, "
       "1h); using 86400000ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    // Read alone, and by a gateway made from the same variables.
    const std::vector<std::pair<const char*, std::function<void()>>> readers = {
        {"loadConfig",
         [&] {
           (void)load({{c.key, c.value}});
         }},
        {"gateway",
         [&] {
           (void)make({{c.key, c.value}});
         }},
    };
    // The gateway reads its configuration too, and must not repeat the line while it is being
    // built.
    for (const auto& [how, read] : readers) {
      SCOPED_TRACE(how);
      // A new capture for each reader, so that the line logged by the first is not counted again
      // for the second.
      test::LogCapture capture;
      read();
      size_t mentions = 0;
      // Counting goes by the key followed by "=", which leaves out the other lines a gateway logs
      // during construction.
      for (const std::string& line : capture.messages())
        if (line.find(c.key + "=") != std::string::npos) ++mentions;
      if (c.line.empty()) {
        EXPECT_EQ(mentions, 0u) << capture.dump();
      } else {
        // The count and the text are separate checks. The ORLEQ variables are shared by two
        // sessions, so a warning given once per session would contain the right text but be
        // counted twice.
        EXPECT_EQ(mentions, 1u) << capture.dump();
        EXPECT_TRUE(capture.contains(c.line)) << capture.dump();
      }
    }
  }
}

// Supervision is off unless asked for, for both ORLEQ sessions alike and never for LMAX; its
// intervals read as durations and its schedule from the zone's times of day.
TEST_F(Config, SupervisionSettings) {
  using std::chrono::milliseconds;
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    Env env;
    SupervisionConfig want;
  };
  // The expected values build on each other: each one starts as a copy of `on` and changes what
  // its row sets, so anything not set must keep the default.
  SupervisionConfig on;
  on.Enabled = true;
  SupervisionConfig tuned = on;
  tuned.ReconnectInterval = 250ms;
  // Written as "1.5s" in the environment, so a fraction of a second has to survive the parsing.
  tuned.MaxReconnectInterval = 1500ms;
  tuned.StableAfter = 2min;
  SupervisionConfig plainSeconds = on;
  // A number without a unit counts as seconds: "5" means 5s, not 5ms.
  plainSeconds.ReconnectInterval = 5s;
  SupervisionConfig scheduled = on;
  TradingSchedule fx;
  // The start is later in the day than the end. Loading must keep the two as given, neither
  // swapping nor refusing them.
  fx.StartTime = 17h + 5min;
  fx.EndTime = 17h;
  // The row writes this list with a blank after each comma, which the parser has to accept.
  fx.Days = {std::chrono::Sunday, std::chrono::Monday, std::chrono::Tuesday, std::chrono::Wednesday,
             std::chrono::Thursday};
  fx.TimeZone = "America/New_York";
  fx.ResetSeqNums = true;
  scheduled.Schedule = fx;
  // The weekly form names a start day and an end day instead of a list of days. Its row writes
  // "sunday" and "Fri", so both the full name in lower case and the short form must be understood.
  // Time zone and reset stay at their defaults.
  SupervisionConfig weekly = on;
  TradingSchedule week;
  week.StartTime = 17h + 5min;
  week.EndTime = 17h;
  week.StartDay = std::chrono::Sunday;
  week.EndDay = std::chrono::Friday;
  weekly.Schedule = week;

  const Case cases[] = {
      {"off by default", {}, SupervisionConfig{}},
      {"on", {{"ORLEQ_RECONNECT", "true"}}, on},
      {"intervals",
       {{"ORLEQ_RECONNECT", "true"},
        {"ORLEQ_RECONNECT_INTERVAL", "250ms"},
        {"ORLEQ_RECONNECT_MAX_INTERVAL", "1.5s"},
        {"ORLEQ_RECONNECT_STABLE_AFTER", "2m"}},
       tuned},
      {"a plain number is seconds",
       {{"ORLEQ_RECONNECT", "true"}, {"ORLEQ_RECONNECT_INTERVAL", "5"}},
       plainSeconds},
      {"daily windows",
       {{"ORLEQ_RECONNECT", "true"},
        {"ORLEQ_SCHEDULE_START", "17:05"},
        {"ORLEQ_SCHEDULE_END", "17:00:00"},
        {"ORLEQ_SCHEDULE_DAYS", "Sun, Mon, Tue, Wed, Thu"},
        {"ORLEQ_SCHEDULE_TIMEZONE", "America/New_York"},
        {"ORLEQ_SCHEDULE_RESET", "true"}},
       scheduled},
      {"a weekly window",
       {{"ORLEQ_RECONNECT", "true"},
        {"ORLEQ_SCHEDULE_START", "17:05"},
        {"ORLEQ_SCHEDULE_END", "17:00"},
        {"ORLEQ_SCHEDULE_START_DAY", "sunday"},
        {"ORLEQ_SCHEDULE_END_DAY", "Fri"}},
       weekly},
  };
  // Compares field by field. A field added to SupervisionConfig or TradingSchedule has to be added
  // here as well, or the table will not notice a wrong value in it.
  auto same = [](const SupervisionConfig& a, const SupervisionConfig& b) {
    if (a.Enabled != b.Enabled || a.ReconnectInterval != b.ReconnectInterval ||
        a.MaxReconnectInterval != b.MaxReconnectInterval || a.StableAfter != b.StableAfter ||
        a.Schedule.has_value() != b.Schedule.has_value())
      return false;
    // The presence of both schedules was found equal above, so testing `a` is enough before both
    // are dereferenced.
    if (!a.Schedule) return true;
    const TradingSchedule &x = *a.Schedule, &y = *b.Schedule;
    return x.StartTime == y.StartTime && x.EndTime == y.EndTime && x.StartDay == y.StartDay &&
           x.EndDay == y.EndDay && x.Days == y.Days && x.TimeZone == y.TimeZone &&
           x.ResetSeqNums == y.ResetSeqNums;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GatewayConfig config = load(c.env);
    EXPECT_TRUE(same(session(config, "ORLEQ1").Supervision, c.want));
    EXPECT_TRUE(same(session(config, "ORLEQ2").Supervision, c.want));
    // Checked in each row, including those that turn supervision on for ORLEQ.
    EXPECT_FALSE(session(config, "LMAX_PROD").Supervision.Enabled);
    EXPECT_FALSE(session(config, "LMAX_DEMO").Supervision.Enabled);
  }
}

// A schedule that cannot be used refuses Connect, saying why, rather than keep the session up
// around the clock; the session stays DISCONNECTED.
TEST_F(Config, UnusableScheduleRefusesConnect) {
  // Four ways to be unusable: a time that does not exist, a start without an end, an unknown time
  // zone, and a start day without an end day.
  const Env cases[] = {
      {{"ORLEQ_SCHEDULE_START", "25:00"}, {"ORLEQ_SCHEDULE_END", "17:00"}},
      {{"ORLEQ_SCHEDULE_START", "09:00"}},
      {{"ORLEQ_SCHEDULE_START", "09:00"},
       {"ORLEQ_SCHEDULE_END", "17:00"},
       {"ORLEQ_SCHEDULE_TIMEZONE", "Mars/Olympus"}},
      {{"ORLEQ_SCHEDULE_START", "09:00"},
       {"ORLEQ_SCHEDULE_END", "17:00"},
       {"ORLEQ_SCHEDULE_START_DAY", "Mon"}},
  };
  // Taken by value because the table is const and the loop body adds a variable.
  for (Env env : cases) {
    // Read before the next line adds ORLEQ_RECONNECT, which sorts ahead of the ORLEQ_SCHEDULE
    // names and would make every trace read "true".
    SCOPED_TRACE(env.begin()->second);
    env.emplace("ORLEQ_RECONNECT", "true");
    // Making the gateway must succeed in spite of the bad schedule; the refusal comes from
    // Connect, for the session that is asked for.
    auto gw = make(env);
    Error e = gw->Connect("ORLEQ2");
    EXPECT_EQ(e.code(), ErrorCode::kConfiguration);
    EXPECT_NE(e.message().find("invalid trading schedule"), std::string::npos) << e.message();
    EXPECT_EQ(gw->GetDetailedStatus().at("ORLEQ2").Status, "DISCONNECTED");
  }
}

TEST_F(Config, StoreDirectoryIsCreatedWithMissingParents) {
  // None of the three levels exists in the new temporary directory, so each has to be created.
  const std::string nested = dir.file("a/b/c");
  auto e = make({{"FIX_STORE_DIR", nested}});
  ASSERT_TRUE(std::filesystem::is_directory(nested));
  for (const char* level : {"a", "a/b", "a/b/c"}) {
    struct stat st {};
    // The check below masks the mode with 07777 & ~0755 = 07022: the write bits of group and
    // others, and the set-user-ID, set-group-ID and sticky bits. None of these may be set on any
    // level, including the parents.
    ASSERT_EQ(::stat(dir.file(level).c_str(), &st), 0);
    // 0755 at most (the process umask may take more away).
    EXPECT_EQ(st.st_mode & 07777 & ~0755u, 0u) << level;
  }
  EXPECT_EQ(load({{"FIX_STORE_DIR", nested}}).storeDir, nested);
  // The sessions keep their files there.
  test::writeFile(dir.file("a/b/c/ORLEQ1.seqnums"), "3:4");
  // An existing directory is no failure.
  test::LogCapture capture;
  // The sequence file was written after the first gateway was made, so it is this second one that
  // must pick up "3:4": 3 for the outgoing number and 4 for the incoming.
  auto again = make({{"FIX_STORE_DIR", nested}});
  EXPECT_EQ(again->GetDetailedStatus().size(), 4u);
  EXPECT_FALSE(capture.contains("Cannot create store directory")) << capture.dump();
  EXPECT_EQ(again->GetDetailedStatus().at("ORLEQ1").OutSeqNum, 3);
  EXPECT_EQ(again->GetDetailedStatus().at("ORLEQ1").InSeqNum, 4);
}

TEST_F(Config, EmptyStoreDirectoryMeansDefault) {
  // The default is relative to the working directory, outside the test's own directory.
  // Remembering whether it was there keeps the cleanup from deleting a directory that this test
  // did not create.
  const bool existed = std::filesystem::exists("fixstore");
  {
    // The inner block destroys the gateway before the cleanup below removes the directory it uses.
    EXPECT_EQ(load({{"FIX_STORE_DIR", ""}}).storeDir, "./fixstore");
    // The empty value is passed explicitly; with no entry at all, make() would fill in the
    // temporary directory and the default would not be tested.
    auto e = make({{"FIX_STORE_DIR", ""}});
    EXPECT_TRUE(std::filesystem::is_directory("fixstore"));
  }
  if (!existed) std::filesystem::remove_all("fixstore");
}

TEST_F(Config, SnapshotJsonKeysInOrderWithoutCredentials) {
  // Written before the gateway is made, so that the snapshot has numbers other than zero and
  // swapped fields would show: 5 goes out, 7 comes in.
  test::writeFile(dir.file("ORLEQ2.seqnums"), "5:7");
  FIXGateway gw(test::mapEnv({{"FIX_STORE_DIR", dir.path()},
                              {"ORLEQ2_PASSWORD", "s3cret-pw"},
                              {"ORLEQ_PROXY_USERNAME", "proxy-user"},
                              {"ORLEQ_PROXY_PASSWORD", "proxy-pw"},
                              {"ORLEQ_TRADING_ACCOUNT", "54321"}}),
                test::fastTimings());
  // ordered_json keeps keys in the order they were inserted. The plain json type would sort them
  // by name, and the order could not be checked.
  nlohmann::ordered_json j = gw.GetDetailedStatus().at("ORLEQ2");

  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // An exact list, so a field added to the snapshot fails here until someone has decided that it
  // may be shown.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "status", "outSeqNum", "inSeqNum",
                                            "lastHeartbeat", "host", "port", "senderCompID",
                                            "targetCompID", "tradingAccount"}));
  EXPECT_EQ(j["id"], "ORLEQ2");
  EXPECT_EQ(j["status"], "DISCONNECTED");
  EXPECT_EQ(j["outSeqNum"], 5);
  EXPECT_EQ(j["inSeqNum"], 7);
  EXPECT_EQ(j["lastHeartbeat"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["port"], 12336);
  EXPECT_EQ(j["tradingAccount"], "54321");
  // The whole text is searched, not just the key names, so a credential that ended up inside
  // another field is found too. The proxy user name counts as one; the trading account is shown on
  // purpose.
  const std::string text = j.dump();
  for (const char* secret : {"s3cret-pw", "proxy-user", "proxy-pw"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST(FormatRFC3339, Table) {
  using namespace std::chrono;
  // Builds a UTC time from a date and the time since midnight, converted to the clock's own
  // resolution.
  auto at = [](sys_days day, nanoseconds sinceMidnight) {
    return time_point_cast<WallClock::duration>(day + sinceMidnight);
  };
  struct Case {
    WallTime t;
    const char* want;
  };
  // The fraction is as long as it needs to be: none for whole seconds, ".042" for 42ms, and nine
  // digits for 123456789ns. The default time prints as year 1, not as 1970.
  const std::vector<Case> cases = {
      {WallTime{}, "0001-01-01T00:00:00Z"},
      {at(sys_days{2024y / 1 / 7}, 9h + 5min + 3s), "2024-01-07T09:05:03Z"},
      {at(sys_days{2024y / 1 / 7}, 9h + 5min + 3s + 42ms), "2024-01-07T09:05:03.042Z"},
      {at(sys_days{2024y / 12 / 31}, 23h + 59min + 59s + 123456789ns),
       "2024-12-31T23:59:59.123456789Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatRFC3339(c.t), c.want);
}

TEST_F(Config, SnapshotsAreIndependentCopies) {
  test::FakeSessionGateway fake;
  auto first = fake.gateway().GetDetailedStatus();
  // The copy is changed in three ways: a text, a number and a removed entry. None of them may
  // reach the gateway, whose next snapshot must again have four sessions and an untouched ORLEQ1.
  first.at("ORLEQ1").Status = "LOGGED_IN";
  first.at("ORLEQ1").OutSeqNum = 99;
  first.erase("LMAX_PROD");

  fake.logOn();  // ORLEQ2 sends its Logon, number 1
  auto second = fake.gateway().GetDetailedStatus();
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second.at("ORLEQ1").Status, "DISCONNECTED");
  EXPECT_EQ(second.at("ORLEQ1").OutSeqNum, 0);
  // Asked once more from the gateway itself, so the check does not rest on `second` alone.
  EXPECT_EQ(fake.gateway().GetDetailedStatus().at("ORLEQ1").Status, "DISCONNECTED");
  // The earlier snapshot does not follow later changes of the session.
  EXPECT_EQ(first.at("ORLEQ2").OutSeqNum, 0);
  // `first` was taken before the logon, so it keeps number 0 and DISCONNECTED while `second` shows
  // 1 and LOGGED_IN. This is the other direction of independence: the session's changes do not
  // reach an old copy.
  EXPECT_EQ(first.at("ORLEQ2").Status, "DISCONNECTED");
  EXPECT_EQ(second.at("ORLEQ2").OutSeqNum, 1);
  EXPECT_EQ(second.at("ORLEQ2").Status, "LOGGED_IN");
}

}  // namespace
}  // namespace fix
