// Ticks from a market data session of the service's own, through the gateway library: the
// session of a settings file (or of the built-in one) is connected, each symbol subscribed
// at every logon, and the quotes handed to the hub in batches.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fixgw/error.hpp"
#include "tick_hub.hpp"

namespace ticks {

struct FixFeedSettings {
  // A gateway settings file; empty: kBuiltInSession, written beside the data root.
  std::filesystem::path settingsFile;
  std::string session = "TICKS";
  std::vector<std::string> symbols = {"XAUUSD"};
  // Where the built-in settings file and its session's store go.
  std::filesystem::path dataRoot;
};

// The simulated provider on this machine (provider-sim on its default port), logged on to
// as ORLEQ1 so that the console tool keeps ORLEQ2, and kept connected by supervision.
inline constexpr std::string_view kBuiltInSession =
    R"(# Written by tick-service: its own market data session when no settings file is given.
store_dir = "{store}"

[session.TICKS]
name = "Tick service"
host = "127.0.0.1"
port = 12336
sender_comp_id = "ORLEQ1"
target_comp_id = "ORLEQ"
username = "ORLEQ1"
use_proxy = false
reconnect = true
)";

class FixSource {
 public:
  static fix::Result<std::unique_ptr<FixSource>> start(const FixFeedSettings& settings,
                                                       TickHub& hub);
  // Disconnects the session and joins every thread: no tick is published after it.
  ~FixSource();
  FixSource(const FixSource&) = delete;
  FixSource& operator=(const FixSource&) = delete;

  struct Impl;

 private:
  explicit FixSource(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ticks
