// What a gateway is configured with: one SessionConfig per provider session, and where the
// sessions keep their files. Plain values, read once when the gateway is made.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"

namespace fix {

// A trading-day schedule: a supervised session is logged on inside its windows only, and
// logged out and left alone outside them. Times of day are local to `TimeZone`, a name from
// the system's zone database, so daylight-saving changes move the windows with the clocks.
struct TradingSchedule {
  std::chrono::seconds StartTime{0};  // since local midnight
  std::chrono::seconds EndTime{0};    // an end at or before the start ends on a later day
  // Both set: one window a week, from StartDay at StartTime to EndDay at EndTime.
  std::optional<std::chrono::weekday> StartDay;
  std::optional<std::chrono::weekday> EndDay;
  // Without StartDay and EndDay, one window a day; these are the days on which a window
  // opens (empty: every day).
  std::vector<std::chrono::weekday> Days;
  std::string TimeZone = "UTC";
  // Both sides' numbers start again at 1 with each window: the first Logon of a window resets
  // the store and says 141=Y.
  bool ResetSeqNums = false;
};

// What keeps a session up with nobody watching: reconnects with a growing delay, a
// TestRequest when the counterparty falls silent, and the schedule. Off unless enabled.
struct SupervisionConfig {
  bool Enabled = false;
  std::chrono::milliseconds ReconnectInterval{1000};      // the first delay
  std::chrono::milliseconds MaxReconnectInterval{30000};  // the cap of the growing delay
  // A session that stays logged in this long starts again from the first delay when it is
  // next lost.
  std::chrono::milliseconds StableAfter{60000};
  std::optional<TradingSchedule> Schedule;
};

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
  // FIX.4.2, FIX.4.4 or FIXT.1.1; a Logon answered under another is refused.
  std::string BeginString = "FIX.4.4";
  // FIXT.1.1 only: the application version the Logon announces in 1137 ("9": FIX 5.0 SP2).
  std::string DefaultApplVerID;
  bool SSL = false;
  bool UseProxy = false;
  std::string ProxyHost;
  int64_t ProxyPort = 0;
  std::string ProxyUsername;
  std::string ProxyPassword;
  // "auto": SOCKS5, falling back to HTTP CONNECT when SOCKS5 fails; "socks5" or "http": that
  // protocol only. Anything else refuses Connect.
  std::string ProxyType = "auto";
  // Trusted CAs for the server's certificate, a file and/or a hashed directory, used instead
  // of the system's store; both empty: the system's store.
  std::string TLSCAFile;
  std::string TLSCADir;
  // A client certificate (PEM, chain allowed) and its unencrypted key, for servers that ask
  // for one; both or neither.
  std::string TLSCertFile;
  std::string TLSKeyFile;
  // The lowest TLS version accepted: "" (1.2), "1.2" or "1.3".
  std::string TLSMinVersion;
  // The name sent in SNI and looked for in the server's certificate; empty: Host.
  std::string TLSServerName;
  // Start the numbers again at 1 at every logon, and say so with 141=Y.
  bool ResetSeqNumFlag = false;
  SupervisionConfig Supervision;
  // The interval of our heartbeats, announced in the Logon's 108; unset, the gateway's timings
  // decide and the Logon says 30.
  std::optional<std::chrono::seconds> HeartbeatInterval;
  // Where this session keeps its files; empty, the gateway's store directory.
  std::string StoreDir;
  // Orders (NewOrderSingle, cancels, replaces) that the counterparty asks to be resent when
  // they were first sent longer ago than this are answered with a gap fill instead of a
  // PossDup copy, for venues that refuse stale orders. Unset: every order is resent.
  std::optional<std::chrono::milliseconds> OrderResendMaxAge;
  // Fields the venue wants on our Logon (DefaultApplVerID 1137, a tag of its own), as tag and
  // value, written after the Logon's own fields in this order (a settings file's by tag). Never a
  // password: that is Password's, which no log line shows.
  std::vector<std::pair<int, std::string>> LogonFields;
  // Answer an application message that neither a handler of the gateway nor the program's
  // onMessage takes with a BusinessMessageReject (380=3, unsupported message type). Off: such a
  // message is only logged.
  bool RejectUnknownTypes = false;
  // Above 0: a full book per symbol of up to this many levels a side, built from the market
  // data and delivered as a Book record after every message that changed it. 0: no books.
  int64_t BookDepth = 0;
  // A data dictionary in QuickFIX's XML form, and whether every received message is checked
  // against it: one that fails is answered with a Reject (35=3) giving the standard's reason,
  // and goes no further. Without Validate, received messages are never refused.
  std::string Dictionary;
  bool Validate = false;
  // A FIXT.1.1 session's transport dictionary: its session-level messages, the header and the
  // trailer are checked against this one, its application messages' bodies against Dictionary.
  // Empty: Dictionary for every message.
  std::string TransportDictionary;
  // A message whose MsgSeqNum is lower than expected without PossDupFlag ends the session with
  // a Logout ("MsgSeqNum too low, expecting X but received Y"), as the standard says. Off: it
  // is logged and dispatched.
  bool StrictSequence = false;
  // Above 0: a gap is asked for in ResendRequests of at most this many messages, the next once
  // the last of the one before has come, for venues that refuse large ranges. 0: one request.
  int64_t ResendRequestChunkSize = 0;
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

// The gateway's configuration from a settings file (TOML): any number of [session.<ID>] tables
// over a [default] table, as the README's table of keys says. A session named like a built-in
// one starts from that session's configuration. A password may be read from the variable of
// `env` that password_env names. An error names the file, the line and the key.
// Top-level tables named in `programTables` belong to the program that reads the file and
// are left alone.
Result<GatewayConfig> loadSettingsFile(const std::string& path, const EnvLookup& env,
                                       const std::vector<std::string>& programTables = {});

}  // namespace fix
