/*
 * Reads the service's tables from the TOML file into ServiceSettings. loadServiceSettings parses
 * the file and makes one TableReader for each table present; readNats and readFailover draw the
 * values through it and then check the rules that span several keys. A key that is absent leaves
 * the default already in the settings. The reader notes each key asked for, so unknownKey can
 * refuse the rest, and it must therefore come after all the reads. The first error ends the
 * loading, and no partly filled settings are returned.
 */
#include "bus_settings.hpp"

#include <fmt/format.h>

#include <toml++/toml.h>

namespace fix::service {

namespace {

// Typed access to one table. Each read leaves `out` alone when the key is absent and returns an
// error when its type is wrong. The file name and the table are held by reference, so both must
// outlive the reader.
class TableReader {
 public:
  TableReader(const std::string& file, std::string name, const toml::table& table)
      : file_(file), name_(std::move(name)), table_(table) {}

  // Gives the line of the key, or the line where the table begins when the key is absent, as for a
  // required value left out. The text reads like "gw.toml:12: nats.replicas: expected an integer
  // from 1 to 5".
  Error error(std::string_view key, std::string_view what) const {
    const toml::node* n = table_.get(key);
    const auto line = n != nullptr ? n->source().begin.line : table_.source().begin.line;
    return Error::format(ErrorCode::kConfiguration, "{}:{}: {}.{}: {}", file_, line, name_, key,
                         what);
  }
  Error string(std::string_view key, std::string& out) {
    read_.push_back(std::string(key));
    const toml::node* n = table_.get(key);
    if (n == nullptr) return {};
    if (!n->is_string()) return error(key, "expected a string");
    out = *n->value<std::string>();
    return {};
  }
  Error boolean(std::string_view key, bool& out) {
    read_.push_back(std::string(key));
    const toml::node* n = table_.get(key);
    if (n == nullptr) return {};
    if (!n->is_boolean()) return error(key, "expected true or false");
    out = *n->value<bool>();
    return {};
  }
  // The range is checked in 64 bits before the cast, so min and max must themselves fit in T.
  template <typename T>
  Error integer(std::string_view key, T& out, int64_t min, int64_t max) {
    read_.push_back(std::string(key));
    const toml::node* n = table_.get(key);
    if (n == nullptr) return {};
    // is_integer is asked first because value<int64_t> alone would also convert from other TOML
    // types, such as true or 2.0.
    const std::optional<int64_t> v = n->is_integer() ? n->value<int64_t>() : std::nullopt;
    if (!v || *v < min || *v > max)
      return error(key, fmt::format("expected an integer from {} to {}", min, max));
    out = static_cast<T>(*v);
    return {};
  }
  // An empty list is refused like a wrong type. A valid one replaces the default entries and is
  // not added to them.
  Error strings(std::string_view key, std::vector<std::string>& out) {
    read_.push_back(std::string(key));
    const toml::node* n = table_.get(key);
    if (n == nullptr) return {};
    const toml::array* a = n->as_array();
    if (a == nullptr || a->empty()) return error(key, "expected a list of strings");
    out.clear();
    for (const auto& e : *a) {
      if (!e.is_string()) return error(key, "expected a list of strings");
      out.push_back(*e.value<std::string>());
    }
    return {};
  }
  // The value of the variable named by `key`, when the key is given; a variable that is unset
  // is an error, its value is never said.
  Error secretFromEnv(std::string_view key, const EnvLookup& env, std::string& out) {
    // The key holds the variable's name, not the secret. An absent key and an empty name both
    // leave `out` as it is, and without a lookup function a named variable counts as unset.
    std::string var;
    if (Error e = string(key, var)) return e;
    if (var.empty()) return {};
    std::optional<std::string> value = env ? env(var) : std::nullopt;
    if (!value) return error(key, fmt::format("variable {} is not set", var));
    out = *value;
    return {};
  }
  // Compares the table with the keys read so far, so a key whose read came later would be reported
  // as unknown.
  Error unknownKey() const {
    for (const auto& [k, v] : table_) {
      (void)v;
      if (std::find(read_.begin(), read_.end(), k.str()) == read_.end())
        return error(k.str(), "unknown key");
    }
    return {};
  }

 private:
  const std::string& file_;
  std::string name_;
  const toml::table& table_;
  std::vector<std::string> read_;
};

Error readNats(TableReader& r, const EnvLookup& env, NatsSettings& n) {
  // The durations are read as plain counts that start from the defaults, so an absent key converts
  // back to the same value further down.
  int64_t mdAge = n.mdMaxAge.count(), execAge = n.execMaxAge.count(),
          dupWindow = n.duplicateWindow.count(), ackWait = n.ackWait.count();
  int64_t conflate = static_cast<int64_t>(n.conflateMaxSymbols);
  constexpr int64_t kYear = 366LL * 24 * 3600;
  // The elements of a braced list are evaluated from left to right, and all of them before the
  // loop starts. So unknownKey sees every key noted, and of several errors the one earliest in the
  // list is returned.
  for (Error e : {r.strings("servers", n.servers),
                  r.string("user", n.user),
                  r.secretFromEnv("password_env", env, n.password),
                  r.secretFromEnv("token_env", env, n.token),
                  r.string("credentials_file", n.credentialsFile),
                  r.boolean("tls", n.tls),
                  r.string("tls_ca_file", n.tlsCAFile),
                  r.string("tls_cert_file", n.tlsCertFile),
                  r.string("tls_key_file", n.tlsKeyFile),
                  r.string("subject_prefix", n.subjectPrefix),
                  r.string("md_stream", n.mdStream),
                  r.string("exec_stream", n.execStream),
                  r.integer("replicas", n.replicas, 1, 5),
                  r.integer("md_max_age_s", mdAge, 1, kYear),
                  r.integer("exec_max_age_s", execAge, 1, kYear),
                  r.integer("duplicate_window_s", dupWindow, 1, 24 * 3600),
                  r.integer("ack_wait_ms", ackWait, 10, 60000),
                  r.integer("max_pending", n.maxPending, 1, 65536),
                  r.string("spill_dir", n.spillDir),
                  r.integer("spill_max_bytes", n.spillMaxBytes, 1 << 16, 1LL << 40),
                  r.integer("conflate_max_symbols", conflate, 1, 1000000),
                  r.unknownKey()})
    if (e) return e;
  n.mdMaxAge = std::chrono::seconds(mdAge);
  n.execMaxAge = std::chrono::seconds(execAge);
  n.duplicateWindow = std::chrono::seconds(dupWindow);
  n.ackWait = std::chrono::milliseconds(ackWait);
  n.conflateMaxSymbols = static_cast<size_t>(conflate);
  // The prefix becomes the front of the stream subjects, as in fixgw.*.md.>, where a wildcard or a
  // blank would change or break them. Dots are allowed: a.b simply gives two tokens.
  if (n.subjectPrefix.empty() || n.subjectPrefix.find_first_of("*> \t") != std::string::npos)
    return r.error("subject_prefix", "expected subject tokens without wildcards or blanks");
  // With one name for both, ensureStream would find the first stream when asked for the second and
  // leave it as it is, so the second set of subjects would never be added.
  if (n.mdStream.empty() || n.execStream.empty() || n.mdStream == n.execStream)
    return r.error("exec_stream", "the two streams need two names");
  return {};
}

Error readFailover(TableReader& r, FailoverSettings& f) {
  int64_t ttl = f.ttl.count(), margin = f.margin.count(), renew = f.renewEvery.count(),
          poll = f.pollEvery.count(), timeout = f.requestTimeout.count();
  // Works like the list in readNats: all reads run first, with unknownKey last, and then the first
  // error is returned.
  for (Error e :
       {r.string("node", f.node), r.string("lease_bucket", f.leaseBucket),
        r.string("seq_bucket", f.seqBucket), r.integer("ttl_ms", ttl, 1000, 3600000),
        r.integer("margin_ms", margin, 100, 3600000), r.integer("renew_ms", renew, 50, 3600000),
        r.integer("poll_ms", poll, 10, 60000), r.integer("request_timeout_ms", timeout, 50, 60000),
        r.integer("block_size", f.blockSize, 2, 1000000000), r.unknownKey()})
    if (e) return e;
  // The presence of the table is what turns failover on; no key does it.
  f.enabled = true;
  f.ttl = std::chrono::milliseconds(ttl);
  f.margin = std::chrono::milliseconds(margin);
  f.renewEvery = std::chrono::milliseconds(renew);
  f.pollEvery = std::chrono::milliseconds(poll);
  f.requestTimeout = std::chrono::milliseconds(timeout);
  if (f.node.empty()) return r.error("node", "expected this machine's name");
  if (f.leaseBucket.empty() || f.seqBucket.empty() || f.leaseBucket == f.seqBucket)
    return r.error("seq_bucket", "the two buckets need two names");
  // The holder must renew, and hear back, well before it gives the session up.
  if (margin >= ttl) return r.error("margin_ms", "expected less than ttl_ms");
  // With ttl 10000 and margin 2000 there are 8000 ms: renewing every 3000 with a timeout of 2000
  // passes, while 6000 and 2000 come to exactly 8000 and are refused.
  if (renew + timeout >= ttl - margin)
    return r.error("renew_ms",
                   "renew_ms plus request_timeout_ms must stay below ttl_ms - margin_ms");
  return {};
}

}  // namespace

// A table that loadServiceSettings reads must be named here too, since the gateway goes by this
// list.
std::vector<std::string> serviceTables() {
  return {"nats", "service", "failover"};
}

Result<ServiceSettings> loadServiceSettings(const std::string& path, const EnvLookup& env,
                                            const std::string& storeDir) {
  toml::table root;
  try {
    // A file that cannot be opened arrives as a parse_error as well, so both cases end in the same
    // kind of error.
    root = toml::parse_file(path);
  } catch (const toml::parse_error& err) {
    return Error::format(ErrorCode::kConfiguration, "{}:{}: {}", path, err.source().begin.line,
                         err.description());
  }
  ServiceSettings s;
  if (const toml::node* n = root.get("nats")) {
    if (!n->is_table())
      return Error::format(ErrorCode::kConfiguration, "{}: nats: expected a table", path);
    // The reader refers into `root`, which lives until the function returns. Each table gets its
    // own reader, so a key read from one does not count as known in another.
    TableReader r(path, "nats", *n->as_table());
    if (Error e = readNats(r, env, s.nats)) return e;
  }
  if (const toml::node* n = root.get("service")) {
    if (!n->is_table())
      return Error::format(ErrorCode::kConfiguration, "{}: service: expected a table", path);
    TableReader r(path, "service", *n->as_table());
    if (Error e = r.string("http", s.http)) return e;
    if (Error e = r.unknownKey()) return e;
  }
  if (const toml::node* n = root.get("failover")) {
    if (!n->is_table())
      return Error::format(ErrorCode::kConfiguration, "{}: failover: expected a table", path);
    TableReader r(path, "failover", *n->as_table());
    if (Error e = readFailover(r, s.failover)) return e;
  }
  // Done after the tables, so it covers a missing [nats], a missing spill_dir and one given as
  // empty: a storeDir of /data gives /data/spill.
  if (s.nats.spillDir.empty()) s.nats.spillDir = storeDir + "/spill";
  return s;
}

}  // namespace fix::service
