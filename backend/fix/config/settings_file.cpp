// The gateway's configuration from a settings file: TOML, read by toml++ (header-only here, so
// a program that embeds the gateway links nothing more for it). Every key is checked: a wrong
// type, a value out of range or a key nobody reads is an error that names the file, the line
// and the key, so a typo never turns into a silent default.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "config/setting_values.hpp"
#include "dictionary/dictionary.hpp"
#include "fixgw/session_config.hpp"
#include "schedule/schedule.hpp"
#include "store/whole_file.hpp"
#include "wire/framing.hpp"
#include "wire/program_fields.hpp"

namespace fix {

namespace {

// Turns a TOML settings file into the gateway's list of sessions, refusing the whole file at the
// first error. loadSettingsFile reads and parses the text, sorts out the top-level keys and hands
// each [session.<ID>] table to readSession through a SessionReader. Values are layered: the
// session's table wins over [default], which wins over the built-in session of that ID, if there
// is one. The reader notes each key name it is asked for, and those notes are what expose unknown
// keys, in a session's table once it is read and in [default] after the last session.
constexpr std::string_view kDefaultStoreDir = "./fixstore";
// Far beyond any real settings file; a bigger one is a mistake, not configuration.
constexpr size_t kMaxSettingsBytes = 16 << 20;

// Where an error points: the file, the line of the key (or of its table), the key's full name.
class Located {
 public:
  // Both strings are owned copies, since the key's full name is mostly a temporary built in the
  // call.
  Located(std::string file, std::string key, toml::source_position at)
      : file_(std::move(file)), key_(std::move(key)), line_(at.line) {}
  Error error(std::string_view what) const {
    return Error::format(ErrorCode::kConfiguration, "{}:{}: {}: {}", file_, line_, key_, what);
  }

 private:
  std::string file_;
  std::string key_;
  uint32_t line_;
};

// One session's settings being read: its own table over the [default] table.
class SessionReader {
 public:
  SessionReader(const std::string& file, std::string id, const toml::table& own,
                const toml::table* defaults)
      : file_(file), id_(std::move(id)), own_(own), defaults_(defaults) {}

  // The node of `key`: the session's own, else the default table's; with where it was written.
  const toml::node* find(std::string_view key, std::string& fullKey) {
    // Noted before the lookup, so a name counts as read even when it is absent, or when the
    // session's own value hides the one in [default]. A setting must therefore be looked up on
    // each successful path through readSession; one looked up only under some condition would be
    // reported as unknown whenever the condition is false.
    read_.insert(std::string(key));
    if (const toml::node* n = own_.get(key)) {
      fullKey = "session." + id_ + "." + std::string(key);
      return n;
    }
    // The fallback is per key and not per table: a session that gives only its port still takes
    // its host from [default]. fullKey says which of the two tables the value came from, so an
    // error points at the right one.
    if (defaults_ != nullptr) {
      if (const toml::node* n = defaults_->get(key)) {
        fullKey = "default." + std::string(key);
        return n;
      }
    }
    return nullptr;
  }
  Located at(const std::string& fullKey, const toml::node& n) const {
    return Located(file_, fullKey, n.source().begin);
  }
  // Where `key` was written, or its session's table when nowhere.
  Located where(std::string_view key) {
    std::string fullKey;
    // This goes through find, so asking where a key is also marks it as read.
    if (const toml::node* n = find(key, fullKey)) return at(fullKey, *n);
    return atTable(key);
  }
  // For a key that is written nowhere: the name is the one it would have in the session's table,
  // and the line is where that table starts. Unlike where, it marks nothing as read.
  Located atTable(std::string_view key) const {
    return Located(file_, "session." + id_ + "." + std::string(key), own_.source().begin);
  }

  // An absent key is no error and leaves `out` alone, which is how a value from the built-in
  // session or the struct's default survives. The other readers below follow the same rule.
  Error text(std::string_view key, std::string& out) {
    std::string fullKey;
    const toml::node* n = find(key, fullKey);
    if (n == nullptr) return {};
    const auto v = n->value<std::string>();
    if (!n->is_string() || !v) return at(fullKey, *n).error("expected a string");
    // An SOH would end a FIX field early and smuggle the rest in as fields of its own.
    if (v->find(SOH) != std::string::npos || v->find('\0') != std::string::npos)
      return at(fullKey, *n).error("contains a control character that FIX cannot carry");
    out = *v;
    return {};
  }
  Error flag(std::string_view key, bool& out) {
    std::string fullKey;
    const toml::node* n = find(key, fullKey);
    if (n == nullptr) return {};
    if (!n->is_boolean()) return at(fullKey, *n).error("expected true or false");
    out = *n->value<bool>();
    return {};
  }
  // Both bounds are allowed: with 1 and 65535, the values 0 and 65536 are refused. The result is
  // an optional so that the caller can tell a key not given from a number.
  Error integer(std::string_view key, int64_t low, int64_t high, std::optional<int64_t>& out) {
    std::string fullKey;
    const toml::node* n = find(key, fullKey);
    if (n == nullptr) return {};
    // The type is tested first, so the dereferences after it have a value, and 443.0 or "443" is
    // refused rather than converted.
    if (!n->is_integer() || *n->value<int64_t>() < low || *n->value<int64_t>() > high)
      return at(fullKey, *n).error(fmt::format("expected an integer from {} to {}", low, high));
    out = *n->value<int64_t>();
    return {};
  }
  // "250ms", "2s", "1m", "1h", or a number of seconds.
  Error duration(std::string_view key, std::chrono::milliseconds& out) {
    std::string fullKey;
    const toml::node* n = find(key, fullKey);
    if (n == nullptr) return {};
    // Stays empty for a wrong type, for zero or a negative integer and for a text that does not
    // parse, so one error serves them all. The integer 2 gives 2000 ms and the text "1.5s" gives
    // 1500 ms; a bare TOML 1.5 is neither an integer nor a string and is refused.
    std::optional<std::chrono::milliseconds> d;
    if (n->is_integer() && *n->value<int64_t>() > 0) {
      d = std::chrono::seconds(*n->value<int64_t>());
    } else if (n->is_string()) {
      d = parseDuration(*n->value<std::string>());
    }
    if (!d) return at(fullKey, *n).error("expected a positive duration (250ms, 2s, 1m, 1h)");
    out = *d;
    return {};
  }
  // A secret: written in the file as `key`, or the name of a variable as `key`_env. The value
  // never appears in an error.
  Error secret(std::string_view key, const EnvLookup& env, std::string& out) {
    std::string direct;
    // Read into a local first: `out` must not change until it is known that the _env form is not
    // given as well.
    if (Error e = text(key, direct)) return e;
    std::string fullKey;
    const std::string envKey = std::string(key) + "_env";
    const toml::node* n = find(envKey, fullKey);
    if (n == nullptr) {
      std::string ignored;
      // Asks for presence, not for content: password = "" in the file replaces a built-in
      // session's password, while no key at all keeps it.
      if (find(key, ignored) != nullptr) out = direct;
      return {};
    }
    std::string both;
    // Both lookups fall back to [default], so a password there together with a password_env in the
    // session's table counts as giving both.
    if (find(key, both) != nullptr)
      return at(fullKey, *n).error(fmt::format("give {} or {}, not both", key, envKey));
    if (!n->is_string()) return at(fullKey, *n).error("expected the name of a variable");
    const std::string variable = *n->value<std::string>();
    std::optional<std::string> value = env ? env(variable) : std::nullopt;
    // An empty variable is treated like an unset one, as is a missing lookup function. The error
    // names the variable, never its content.
    if (!value || value->empty())
      return at(fullKey, *n).error(fmt::format("variable {} is not set", variable));
    if (value->find(SOH) != std::string::npos)
      return at(fullKey, *n)
          .error(fmt::format("variable {} contains a control character that FIX cannot carry",
                             variable));
    out = *value;
    return {};
  }

  // Keys of the session's own table that nothing read: a typo, said rather than ignored.
  Error unknownKey() const {
    // Meaningful only after all the settings have been looked up; called earlier it would report
    // keys whose turn had not come yet. Only the session's own table is walked here, because a key
    // of [default] has to be judged over all the sessions together.
    for (const auto& [key, node] : own_) {
      if (read_.count(std::string(key.str())) == 0)
        return Located(file_, "session." + id_ + "." + std::string(key.str()), node.source().begin)
            .error("unknown key");
    }
    return {};
  }
  const std::set<std::string>& read() const { return read_; }
  const std::string& file() const { return file_; }

 private:
  // The path and the tables are held by reference, so they must outlive the reader; in
  // loadSettingsFile they are the caller's path and the parsed root.
  const std::string& file_;
  std::string id_;
  const toml::table& own_;
  // Null when the file has no [default] table.
  const toml::table* defaults_;
  // Bare key names, without the "session.<ID>." or "default." in front, so that the same set can
  // be checked against either table.
  std::set<std::string> read_;
};

// Builds a schedule if at least one schedule key is present, and otherwise leaves the one `sup`
// already has, such as a built-in session's from the variables. The new schedule replaces the old
// one as a whole and nothing is merged from it. The keys themselves may come from both tables: a
// start in the session's and an end in [default] make one schedule.
Error readSchedule(SessionReader& r, SupervisionConfig& sup) {
  static constexpr std::string_view kKeys[] = {
      "schedule_start",   "schedule_end",      "schedule_days",  "schedule_start_day",
      "schedule_end_day", "schedule_timezone", "schedule_reset",
  };
  std::string firstKey;
  const toml::node* first = nullptr;
  for (std::string_view k : kKeys) {
    std::string fullKey;
    if (const toml::node* n = r.find(k, fullKey); n != nullptr && first == nullptr) {
      // The first in the order of kKeys, not of the file. It serves as the place to point at when
      // the calendar refuses the combination rather than a single value.
      first = n;
      firstKey = fullKey;
    }
  }
  if (first == nullptr) return {};

  TradingSchedule s;
  auto timeOfDay = [&](std::string_view key, std::chrono::seconds& out) -> Error {
    std::string fullKey;
    const toml::node* n = r.find(key, fullKey);
    // Reached only when some other schedule key is present: schedule_days alone, say, fails here
    // because schedule_start is missing.
    if (n == nullptr) return r.atTable(key).error("missing; a schedule needs a start and an end");
    const auto v = n->value<std::string>();
    std::optional<std::chrono::seconds> t = v ? parseTimeOfDay(*v) : std::nullopt;
    if (!n->is_string() || !t) return r.at(fullKey, *n).error("expected HH:MM or HH:MM:SS");
    out = *t;
    return {};
  };
  auto day = [&](std::string_view key, std::optional<std::chrono::weekday>& out) -> Error {
    std::string fullKey;
    const toml::node* n = r.find(key, fullKey);
    if (n == nullptr) return {};
    const auto v = n->value<std::string>();
    // An unreadable day and a value of the wrong type both leave this empty, which the next line
    // turns into the error. An absent key has already returned without one, so the day stays
    // unset.
    out = v && n->is_string() ? parseWeekday(*v) : std::nullopt;
    if (!out) return r.at(fullKey, *n).error("expected a day of the week (Mon or Monday)");
    return {};
  };
  if (Error e = timeOfDay("schedule_start", s.StartTime)) return e;
  if (Error e = timeOfDay("schedule_end", s.EndTime)) return e;
  if (Error e = day("schedule_start_day", s.StartDay)) return e;
  if (Error e = day("schedule_end_day", s.EndDay)) return e;
  {
    std::string fullKey;
    if (const toml::node* n = r.find("schedule_days", fullKey)) {
      // A list is joined with commas so that both spellings go through the same parser: ["Mon",
      // "Tue"] becomes "Mon,Tue", just as if the text had been written that way.
      std::string joined;
      if (const toml::array* a = n->as_array()) {
        for (const toml::node& item : *a) {
          if (!item.is_string()) return r.at(fullKey, *n).error("expected days of the week");
          if (!joined.empty()) joined.push_back(',');
          joined.append(*item.value<std::string>());
        }
      } else if (n->is_string()) {
        joined = *n->value<std::string>();
      }
      std::optional<std::vector<std::chrono::weekday>> days = parseWeekdays(joined);
      if (!days)
        return r.at(fullKey, *n)
            .error("expected days of the week, none twice ([\"Mon\", \"Tue\"])");
      s.Days = std::move(*days);
    }
  }
  if (Error e = r.text("schedule_timezone", s.TimeZone)) return e;
  if (Error e = r.flag("schedule_reset", s.ResetSeqNums)) return e;
  // Checked here, the zone included, so that a schedule that cannot work refuses the file.
  Result<ScheduleCalendar> calendar = ScheduleCalendar::make(s);
  if (calendar.err) return r.at(firstKey, *first).error(calendar.err.message());
  // Stored only after the calendar has accepted it, so a refused schedule never reaches the
  // session's settings.
  sup.Schedule = std::move(s);
  return {};
}

// begin_string = "FIX.4.2" | "FIX.4.4" | "FIXT.1.1"; default_appl_ver_id for FIXT.1.1, as
// the code of 1137 ("9") or the version's name ("FIX.5.0SP2").
Error readVersion(SessionReader& r, SessionConfig& c) {
  if (Error e = r.text("begin_string", c.BeginString)) return e;
  if (c.BeginString != "FIX.4.2" && c.BeginString != "FIX.4.4" && c.BeginString != "FIXT.1.1")
    return r.where("begin_string").error("expected \"FIX.4.2\", \"FIX.4.4\" or \"FIXT.1.1\"");
  if (Error e = r.text("default_appl_ver_id", c.DefaultApplVerID)) return e;
  const bool fixt = c.BeginString == "FIXT.1.1";
  // Reported at begin_string, the key that makes the other one necessary; default_appl_ver_id
  // itself has no line to point at when it is absent.
  if (fixt && c.DefaultApplVerID.empty())
    return r.where("begin_string").error("a FIXT.1.1 session needs default_appl_ver_id");
  if (!fixt && !c.DefaultApplVerID.empty())
    return r.where("default_appl_ver_id").error("only for a FIXT.1.1 session");
  if (fixt) {
    std::optional<std::string> code = applVerIDCode(c.DefaultApplVerID);
    if (!code)
      return r.where("default_appl_ver_id").error("expected an ApplVerID code (\"9\") or name");
    // From here on the config holds the code, whichever form was written, so later users need not
    // know the version names.
    c.DefaultApplVerID = std::move(*code);
  }
  // Looks at fields that readLogonFields has already collected, so that function has to run before
  // this one. Tag 1137 is refused only for FIXT.1.1, where default_appl_ver_id supplies it.
  for (const auto& [tag, value] : c.LogonFields)
    if (tag == 1137 && fixt)
      return r.where("logon_fields").error("1137 is default_appl_ver_id's to give");
  return {};
}

// A dictionary file's path under `key`, beside the settings file when relative, and the file
// read, so that a broken one refuses the settings file.
Error readDictionaryPath(SessionReader& r, const char* key, std::string& path) {
  if (Error e = r.text(key, path)) return e;
  if (path.empty()) return {};
  std::filesystem::path p(path);
  // With the settings in /etc/gw/main.toml, "../dict/a.xml" becomes /etc/dict/a.xml. The working
  // directory plays no part beyond the one it has in the settings file's own path.
  if (p.is_relative()) p = std::filesystem::path(r.file()).parent_path() / p;
  path = p.lexically_normal().string();
  // Loaded only to see that it can be; the config keeps the path. A path in [default] is loaded
  // again for each session that inherits it.
  Result<std::shared_ptr<const Dictionary>> d = Dictionary::load(path);
  if (d.err) return r.where(key).error(d.err.message());
  return {};
}

// dictionary = "<path>"; validate = true needs one.
Error readDictionary(SessionReader& r, SessionConfig& c) {
  if (Error e = readDictionaryPath(r, "dictionary", c.Dictionary)) return e;
  if (Error e = r.flag("validate", c.Validate)) return e;
  // Tests the merged values, so validate = true in [default] is refused for a session that ends up
  // with no dictionary.
  if (c.Dictionary.empty() && c.Validate)
    return r.where("validate").error("validation needs a dictionary");
  return {};
}

// transport_dictionary = "<path>": a FIXT.1.1 session's session-level messages, header and
// trailer, beside `dictionary`, which then has the application's messages.
Error readTransportDictionary(SessionReader& r, SessionConfig& c) {
  if (Error e = readDictionaryPath(r, "transport_dictionary", c.TransportDictionary)) return e;
  if (c.TransportDictionary.empty()) return {};
  // Depends on c.BeginString and c.Dictionary being final, so readVersion and readDictionary must
  // have run before.
  if (c.BeginString != "FIXT.1.1")
    return r.where("transport_dictionary").error("only for a FIXT.1.1 session");
  if (c.Dictionary.empty())
    return r.where("transport_dictionary")
        .error("needs dictionary, the application's messages' dictionary, beside it");
  return {};
}

// logon_fields = { 1137 = "9", 6001 = 5 }: tags as keys, texts or integers as values.
Error readLogonFields(SessionReader& r, SessionConfig& c) {
  std::string fullKey;
  // The table is taken whole from one place: a session with its own logon_fields gets none of
  // those in [default].
  const toml::node* n = r.find("logon_fields", fullKey);
  if (n == nullptr) return {};
  const toml::table* fields = n->as_table();
  if (fields == nullptr)
    return r.at(fullKey, *n).error("expected a table of tags and values ({ 1137 = \"9\" })");
  // The Logon writes these itself; a password in a settings table would be shown wherever
  // the table is, and is password's or password_env's to give.
  static constexpr int kRefused[] = {8,   9,  35,  49,  56,  34,  52,  10, 43,
                                     122, 98, 108, 141, 553, 554, 789, 925};
  for (const auto& [key, value] : *fields) {
    const std::string tagText(key.str());
    const std::string where = fullKey + "." + tagText;
    // Points at the single entry, for example "default.logon_fields.6001", rather than at the
    // table around it.
    const Located at = r.at(where, value);
    std::optional<int64_t> tag = parseDecimalInt(tagText);
    if (!tag || *tag <= 0 || *tag > std::numeric_limits<int>::max() || tagText[0] == '+')
      return at.error("expected a FIX tag (a positive number) as the key");
    if (std::find(std::begin(kRefused), std::end(kRefused), *tag) != std::end(kRefused))
      return at.error(*tag == 554 || *tag == 925
                          ? "a password does not go here; give password or password_env"
                          : "written by the Logon itself");
    std::string text;
    // An integer is carried as its decimal text, so 6001 = 5 and 6001 = "5" give the same field.
    // Other types, such as a float or a boolean, are refused rather than formatted by guess.
    if (value.is_integer()) {
      text = std::to_string(*value.value<int64_t>());
    } else if (value.is_string()) {
      text = *value.value<std::string>();
    } else {
      return at.error("expected a string or an integer");
    }
    if (text.empty()) return at.error("expected a value");
    if (text.find(SOH) != std::string::npos || text.find('\0') != std::string::npos)
      return at.error("contains a control character that FIX cannot carry");
    c.LogonFields.emplace_back(static_cast<int>(*tag), std::move(text));
  }
  // A TOML table has no order of its own (the reader sorts its keys as text): by tag, then.
  std::sort(c.LogonFields.begin(), c.LogonFields.end());
  return {};
}

// Takes the starting values by value, lays the file's settings over them and returns the result,
// so a failure leaves the caller's copy unchanged. Single values are read first; rules that join
// several of them come after, when the layers are merged. `builtIn` says that the start was a
// built-in session, which need not repeat its host, port or comp IDs.
Result<SessionConfig> readSession(SessionReader& r, SessionConfig c, bool builtIn,
                                  const EnvLookup& env) {
  // An empty text counts as missing too: host = "" in a new session's table gets the same error as
  // no host at all.
  auto required = [&](std::string_view key, const std::string& value) -> Error {
    if (builtIn || !value.empty()) return {};
    return r.atTable(key).error("missing");
  };
  // Optionals rather than the config's own fields, so that a key not given leaves the starting
  // value in place.
  std::optional<int64_t> port, proxyPort, heartbeat;
  Error e;
  // The chain stops at the first error, so a file with several mistakes shows one at a time, in
  // the order of these reads and not of the file's lines.
  if ((e = r.text("name", c.Name)) || (e = r.text("host", c.Host)) ||
      (e = r.integer("port", 1, 65535, port)) || (e = r.text("sender_comp_id", c.SenderCompID)) ||
      (e = r.text("target_comp_id", c.TargetCompID)) || (e = r.text("username", c.Username)) ||
      (e = r.secret("password", env, c.Password)) ||
      (e = r.text("trading_account", c.TradingAccount)) || (e = r.flag("ssl", c.SSL)) ||
      (e = r.flag("use_proxy", c.UseProxy)) || (e = r.text("proxy_host", c.ProxyHost)) ||
      (e = r.integer("proxy_port", 1, 65535, proxyPort)) ||
      (e = r.text("proxy_username", c.ProxyUsername)) ||
      (e = r.secret("proxy_password", env, c.ProxyPassword)) ||
      (e = r.text("proxy_type", c.ProxyType)) || (e = r.text("tls_ca_file", c.TLSCAFile)) ||
      (e = r.text("tls_ca_dir", c.TLSCADir)) || (e = r.text("tls_cert_file", c.TLSCertFile)) ||
      (e = r.text("tls_key_file", c.TLSKeyFile)) ||
      (e = r.text("tls_min_version", c.TLSMinVersion)) ||
      (e = r.text("tls_server_name", c.TLSServerName)) ||
      (e = r.flag("reset_seq_num", c.ResetSeqNumFlag)) ||
      (e = r.integer("heartbeat_interval", 1, 3600, heartbeat)) ||
      (e = r.text("store_dir", c.StoreDir)) || (e = r.flag("reconnect", c.Supervision.Enabled)) ||
      (e = r.duration("reconnect_interval", c.Supervision.ReconnectInterval)) ||
      (e = r.duration("reconnect_max_interval", c.Supervision.MaxReconnectInterval)) ||
      (e = r.duration("reconnect_stable_after", c.Supervision.StableAfter)) ||
      (e = readSchedule(r, c.Supervision)))
    return e;
  std::optional<int64_t> bookDepth;
  if ((e = readLogonFields(r, c)) || (e = r.flag("reject_unknown_types", c.RejectUnknownTypes)) ||
      (e = r.integer("book_depth", 1, 1000, bookDepth)))
    return e;
  if (bookDepth) c.BookDepth = *bookDepth;
  if ((e = readDictionary(r, c))) return e;
  std::optional<int64_t> chunkSize;
  // The order counts: readVersion checks the logon fields read above, and readTransportDictionary
  // needs both the version from here and the dictionary from the step before.
  if ((e = readVersion(r, c)) || (e = readTransportDictionary(r, c)) ||
      (e = r.flag("strict_sequence", c.StrictSequence)) ||
      (e = r.integer("resend_request_chunk_size", 1, 1000000, chunkSize)))
    return e;
  if (chunkSize) c.ResendRequestChunkSize = *chunkSize;
  // Zero stands for "not given": the duration reader accepts only positive values, so a written
  // one can't be mistaken for it.
  std::chrono::milliseconds orderResendMaxAge{0};
  if ((e = r.duration("order_resend_max_age", orderResendMaxAge))) return e;
  if (orderResendMaxAge.count() > 0) c.OrderResendMaxAge = orderResendMaxAge;
  if (port) c.Port = *port;
  if (proxyPort) c.ProxyPort = *proxyPort;
  if (heartbeat) c.HeartbeatInterval = std::chrono::seconds(*heartbeat);
  // A session without a name is shown under its ID.
  if (c.Name.empty()) c.Name = c.ID;
  if ((e = required("host", c.Host)) || (e = required("sender_comp_id", c.SenderCompID)) ||
      (e = required("target_comp_id", c.TargetCompID)))
    return e;
  // The range check on the key starts at 1, so 0 here means that no table gave a port.
  if (!builtIn && c.Port == 0) return r.atTable("port").error("missing");
  // Checked after the proxy port is copied in, and for built-in sessions as well. Switching
  // use_proxy on in the file is enough if the starting values already have a host and port.
  if (c.UseProxy && (c.ProxyHost.empty() || c.ProxyPort == 0))
    return r.where("use_proxy").error("a proxy needs proxy_host and proxy_port");
  if (c.ProxyType != "auto" && c.ProxyType != "socks5" && c.ProxyType != "http")
    return r.where("proxy_type").error("expected \"auto\", \"socks5\" or \"http\"");
  // True when exactly one of the two is given. The error then points at the one that is present,
  // as that is the line the reader can find.
  if (c.TLSCertFile.empty() != c.TLSKeyFile.empty())
    return r.where(c.TLSCertFile.empty() ? "tls_key_file" : "tls_cert_file")
        .error("mutual TLS needs both tls_cert_file and tls_key_file");
  if (!c.TLSMinVersion.empty() && c.TLSMinVersion != "1.2" && c.TLSMinVersion != "1.3")
    return r.where("tls_min_version").error("expected \"1.2\" or \"1.3\"");
  // Last, when all lookups are done and noted. It also means that a bad value is reported before a
  // misspelt key.
  if (Error unknown = r.unknownKey()) return unknown;
  return c;
}

}  // namespace

// The config holds only the sessions that the file names; a built-in one that it leaves out is not
// added. `programTables` lists top-level names that belong to the embedding program: they are
// passed over without a look at their content, while other unexpected names are errors.
Result<GatewayConfig> loadSettingsFile(const std::string& path, const EnvLookup& env,
                                       const std::vector<std::string>& programTables) {
  // Read here rather than by the parser, which would open a FIFO and wait for a writer.
  Result<std::optional<std::string>> text =
      readWholeFile(*localFileSystem(), path, kMaxSettingsBytes, Symlinks::kFollowed);
  if (text.err) return Error::make(ErrorCode::kConfiguration, text.err.message());
  // A successful read with no text means that there is no such file; it is reported in the
  // system's own words for ENOENT.
  if (!*text.value)
    return Error::format(ErrorCode::kConfiguration, "{}: {}", path, std::strerror(ENOENT));
  toml::table root;
  try {
    root = toml::parse(**text.value, path);
  } catch (const toml::parse_error& err) {
    const auto& at = err.source().begin;
    if (at.line == 0)
      return Error::format(ErrorCode::kConfiguration, "{}: {}", path, err.description());
    return Error::format(ErrorCode::kConfiguration, "{}:{}: {}", path, at.line, err.description());
  }

  GatewayConfig config;
  // The store directory has three sources, each overriding the one before: this default, a
  // non-empty FIX_STORE_DIR and, in the loop below, the file's store_dir.
  config.storeDir = std::string(kDefaultStoreDir);
  if (env) {
    if (std::optional<std::string> dir = env("FIX_STORE_DIR"); dir && !dir->empty())
      config.storeDir = *dir;
  }
  // Both point into `root`, which has to stay alive and unchanged until the last session has been
  // read.
  const toml::table* defaults = nullptr;
  const toml::table* sessions = nullptr;
  for (const auto& [key, node] : root) {
    const std::string k(key.str());
    const Located at(path, k, node.source().begin);
    if (k == "store_dir") {
      if (!node.is_string()) return at.error("expected a string");
      config.storeDir = *node.value<std::string>();
    } else if (k == "default") {
      if (!(defaults = node.as_table())) return at.error("expected a table");
    } else if (k == "session") {
      if (!(sessions = node.as_table())) return at.error("expected a table of sessions");
    } else if (std::find(programTables.begin(), programTables.end(), k) == programTables.end()) {
      return at.error("unknown key");
    }
  }
  // Catches a file without any session as well as an empty [session] table; a gateway with nothing
  // to connect is taken as a mistake.
  if (sessions == nullptr || sessions->empty())
    return Error::format(ErrorCode::kConfiguration, "{}: no [session.<ID>] table", path);

  // The built-in sessions by ID: a session of the file with one of their IDs starts from it.
  std::map<std::string, SessionConfig> builtIns;
  // loadConfig reads the variables, so ORLEQ_HOST, for example, still reaches an ORLEQ1 session of
  // the file, as a value below both of its tables.
  for (SessionConfig& c : loadConfig(env).sessions) builtIns.emplace(c.ID, std::move(c));

  // Keys of [default] that no session reads are typos too.
  std::set<std::string> defaultKeysRead;
  for (const auto& [key, node] : *sessions) {
    const std::string id(key.str());
    const Located at(path, "session." + id, node.source().begin);
    const toml::table* own = node.as_table();
    if (own == nullptr) return at.error("expected a table");
    // A quoted TOML key can hold almost any text, so names such as "a/b" or an empty one do arrive
    // here.
    if (id.empty() || id.find_first_of("/\\") != std::string::npos || id == "." || id == "..")
      return at.error("a session ID names its files: no slashes, not . or ..");
    auto builtIn = builtIns.find(id);
    SessionConfig base;
    base.ID = id;
    // Replaces the blank start completely, the ID being the same. A session with another ID starts
    // from the struct's defaults and must bring its own host, port and comp IDs.
    if (builtIn != builtIns.end()) base = builtIn->second;
    SessionReader reader(path, id, *own, defaults);
    Result<SessionConfig> c = readSession(reader, base, builtIn != builtIns.end(), env);
    // One bad session refuses the file; the sessions already read are dropped with it.
    if (c.err) return c.err;
    // Collected over all the sessions and by name only, so a default that each session overrides
    // still counts as used.
    defaultKeysRead.insert(reader.read().begin(), reader.read().end());
    config.sessions.push_back(std::move(c.value).get());
  }
  // Has to wait until the loop has ended, when the set of names is complete. Since it is filled
  // only by sessions, a file gets here only if all of them were read without error.
  if (defaults != nullptr) {
    for (const auto& [key, node] : *defaults) {
      if (defaultKeysRead.count(std::string(key.str())) == 0)
        return Located(path, "default." + std::string(key.str()), node.source().begin)
            .error("unknown key");
    }
  }
  return config;
}

}  // namespace fix
