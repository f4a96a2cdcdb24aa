/*
 * Builds one ServiceSettings from defaults, a TOML file and command-line flags, stopping at the
 * first problem with a configuration error. settingsFromArgs loads the file named by --config
 * through loadSettings, then lays the other flags over the result. loadSettings gives each TOML
 * table its own TableReader, which notes the keys it was asked for, so that a key nobody asked for
 * can be reported once the known ones are read. A key absent from the file leaves the field's
 * default standing.
 */
#include "settings.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "store/file_system.hpp"
#include "store/whole_file.hpp"

namespace ticks {

using fix::Error;
using fix::ErrorCode;

namespace {

Error settingError(const std::string& where, const std::string& what) {
  return Error::format(ErrorCode::kConfiguration, "{}: {}", where, what);
}

// The last colon splits the text, so "[::1]:7999" gives host "::1" and port 7999. `s` is written
// only after both halves pass, so a refused text leaves it as it was.
Error parseListen(std::string_view text, ServiceSettings& s, const std::string& where) {
  // host:port, the host of an IPv6 address in brackets.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0)
    return settingError(where, "expected HOST:PORT");
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const std::string_view port = text.substr(colon + 1);
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The port must be digits to its end: an empty one fails to parse, "80x" stops short of the end,
  // and 70000 fits an unsigned but not a port.
  if (ec != std::errc() || ptr != port.data() + port.size() || value > 65535)
    return settingError(where, "expected a port from 0 to 65535");
  s.listenHost = std::string(host);
  s.listenPort = static_cast<uint16_t>(value);
  return {};
}

// Holds a reference to the table, which must outlive the reader. The typed readers leave `out`
// untouched when the key is absent.
class TableReader {
 public:
  TableReader(const toml::table& t, std::string file, std::string prefix)
      : table_(t), file_(std::move(file)), prefix_(std::move(prefix)) {}

  Error text(const char* key, std::string& out) {
    const toml::node* n = find(key);
    if (n == nullptr) return {};
    if (!n->is_string()) return error(key, "expected a string");
    out = *n->value<std::string>();
    return {};
  }
  Error path(const char* key, std::filesystem::path& out) {
    std::string s;
    if (Error e = text(key, s)) return e;
    // Without this test an absent key would replace a default path, such as data_root's, with an
    // empty one.
    if (find(key)) out = s;
    return {};
  }
  Error integer(const char* key, int64_t min, int64_t& out) {
    const toml::node* n = find(key);
    if (n == nullptr) return {};
    // The kind is tested first, so 24.0 is refused as a float and the value is there to
    // dereference. `min` itself is accepted.
    if (!n->is_integer() || *n->value<int64_t>() < min)
      return error(key, fmt::format("expected a whole number from {}", min));
    out = *n->value<int64_t>();
    return {};
  }
  Error texts(const char* key, std::vector<std::string>& out) {
    const toml::node* n = find(key);
    if (n == nullptr) return {};
    const toml::array* a = n->as_array();
    if (a == nullptr) return error(key, "expected a list of strings");
    // The list replaces the default rather than adding to it: symbols = ["EURUSD"] drops XAUUSD.
    out.clear();
    for (const toml::node& item : *a) {
      if (!item.is_string()) return error(key, "expected a list of strings");
      out.push_back(*item.value<std::string>());
    }
    return {};
  }
  // Null means either absent or not a table. Only the second sets `e`, so the caller must test `e`
  // as well.
  const toml::table* table(const char* key, Error& e) {
    const toml::node* n = find(key);
    if (n == nullptr) return nullptr;
    if (!n->is_table()) e = error(key, "expected a table");
    return n->as_table();
  }
  Error unknownKey() const {
    for (const auto& [key, node] : table_)
      if (read_.count(std::string(key.str())) == 0)
        return error(std::string(key.str()), "unknown key");
    return {};
  }
  Error error(const std::string& key, const std::string& what) const {
    const toml::node* n = table_.get(key);
    const auto line = n ? n->source().begin.line : 0;
    return settingError(fmt::format("{}:{}: {}{}", file_, line, prefix_, key), what);
  }

 private:
  // Every read has to come through here; a key fetched from table_ directly would later be
  // reported as unknown.
  const toml::node* find(const char* key) {
    read_.insert(key);
    return table_.get(key);
  }
  const toml::table& table_;
  std::string file_;
  std::string prefix_;
  std::set<std::string> read_;
};

}  // namespace

fix::Result<ServiceSettings> loadSettings(const std::filesystem::path& file) {
  ServiceSettings s;
  // Read here rather than by the parser, which would open a FIFO and wait for a writer.
  constexpr size_t kMaxSettingsBytes = 1 << 20;
  fix::Result<std::optional<std::string>> text = fix::readWholeFile(
      *fix::localFileSystem(), file.string(), kMaxSettingsBytes, fix::Symlinks::kFollowed);
  if (text.err) return Error::make(ErrorCode::kConfiguration, text.err.message());
  // An empty optional without an error is reported as a file that does not exist.
  if (!*text.value) return settingError(file.string(), std::strerror(ENOENT));
  toml::table root;
  try {
    root = toml::parse(**text.value, file.string());
  } catch (const toml::parse_error& err) {
    // Line 0: the file could not be read at all.
    const auto line = err.source().begin.line;
    return settingError(line == 0 ? file.string() : fmt::format("{}:{}", file.string(), line),
                        std::string(err.description()));
  }
  TableReader r(root, file.string(), "");
  std::string listen;
  int64_t retainHours = 0, retainTicks = 0;
  Error e;
  if ((e = r.text("listen", listen)) || (e = r.path("data_root", s.dataRoot)) ||
      (e = r.integer("retain_hours", 0, retainHours)) ||
      (e = r.integer("retain_ticks", 0, retainTicks)) || (e = r.path("web_dir", s.webDir)) ||
      (e = r.text("token", s.token)) || (e = r.texts("allowed_origins", s.allowedOrigins)))
    return e;
  // Both an absent and an empty `listen` keep the default address.
  if (!listen.empty()) {
    if ((e = parseListen(listen, s, file.string() + ": listen"))) return e;
  }
  // Absent keys give 0 here; with both limits at 0, TickHub::trimIfDue removes nothing.
  s.retention.maxAge = std::chrono::hours(retainHours);
  s.retention.maxTicks = retainTicks;
  if (const toml::table* bus = r.table("bus", e)) {
    TableReader b(*bus, file.string(), "bus.");
    if ((e = b.text("url", s.natsURL)) || (e = b.text("stream", s.stream)) ||
        (e = b.text("durable", s.durable)) || (e = b.text("subject_prefix", s.subjectPrefix)) ||
        (e = b.unknownKey()))
      return e;
  }
  // For `bus = 5` the reader returns null and sets `e`, so the block above is skipped and the
  // error surfaces here.
  if (e) return e;
  if (const toml::table* feed = r.table("feed", e)) {
    TableReader f(*feed, file.string(), "feed.");
    if ((e = f.path("settings", s.fixSettings)) || (e = f.text("session", s.session)) ||
        (e = f.texts("symbols", s.symbols)) || (e = f.unknownKey()))
      return e;
  }
  if (e) return e;
  // Has to follow both table() calls, which mark "bus" and "feed" as read; any earlier, a valid
  // [bus] would count as unknown.
  if ((e = r.unknownKey())) return e;
  for (const std::string& symbol : s.symbols)
    if (!usableSymbol(symbol))
      return settingError(file.string() + ": feed.symbols", "unusable symbol " + symbol);
  // A relative feed settings file is found beside this one.
  if (!s.fixSettings.empty() && s.fixSettings.is_relative())
    s.fixSettings = file.parent_path() / s.fixSettings;
  return s;
}

fix::Result<ServiceSettings> settingsFromArgs(int argc, const char* const* argv) {
  ServiceSettings s;
  // The file first, whatever its place, so that the other flags override it.
  for (int i = 1; i + 1 < argc; ++i) {
    // Each --config replaces the settings whole, so the last one wins. A --config with no value
    // after it is left to the second pass, which reports it.
    if (std::string_view(argv[i]) == "--config") {
      auto loaded = loadSettings(argv[i + 1]);
      if (loaded.err) return loaded.err;
      s = std::move(loaded.value).get();
    }
  }
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return settingError(std::string(flag), "expected a value after it");
    const std::string value = argv[++i];
    if (flag == "--config") continue;
    if (flag == "--listen") {
      if (Error e = parseListen(value, s, "--listen")) return e;
    } else if (flag == "--data-root") {
      s.dataRoot = value;
    } else if (flag == "--nats") {
      s.natsURL = value;
    } else if (flag == "--web-dir") {
      s.webDir = value;
    } else if (flag == "--fix-settings") {
      // Kept as given, while loadSettings joins a relative path from the file to that file's
      // folder.
      s.fixSettings = value;
    } else {
      return settingError(std::string(flag), "unknown option");
    }
  }
  return s;
}

}  // namespace ticks
