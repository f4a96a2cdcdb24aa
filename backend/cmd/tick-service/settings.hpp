// The tick service's settings: a TOML file, any of whose values the command line may
// override, over defaults that run the service with nothing else configured.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fixgw/error.hpp"
#include "tick_store.hpp"

namespace ticks {

struct ServiceSettings {
  std::string listenHost = "127.0.0.1";
  uint16_t listenPort = 7999;  // 0 takes a free port
  // Each symbol's ticks are in <dataRoot>/<SYMBOL>/; relative to the working directory.
  std::filesystem::path dataRoot = "backend/data/ticks";
  Retention retention;
  // Where the page is served from; empty: the copy built into the program.
  std::filesystem::path webDir;
  // When set, /ws takes only clients that give it (?token=).
  std::string token;
  // Origins a browser may open /ws from besides the service's own address.
  std::vector<std::string> allowedOrigins;

  // The bus: when `natsURL` is set, ticks come from the market data stream there.
  std::string natsURL;
  std::string stream = "FIXGW_MD";
  std::string durable = "tick-service";
  std::string subjectPrefix = "fixgw";

  // Without a bus: a market data session of the service's own. `fixSettings` is a gateway
  // settings file; empty: the built-in one (the simulated provider on this machine).
  std::filesystem::path fixSettings;
  std::string session = "TICKS";
  std::vector<std::string> symbols = {"XAUUSD"};
};

// Reads a settings file over the defaults. Unknown keys and values of the wrong kind are
// errors naming the file and the key.
fix::Result<ServiceSettings> loadSettings(const std::filesystem::path& file);

// tick-service [--config FILE] [--listen HOST:PORT] [--data-root DIR] [--nats URL]
//              [--web-dir DIR] [--fix-settings FILE]
fix::Result<ServiceSettings> settingsFromArgs(int argc, const char* const* argv);

inline constexpr std::string_view kUsage =
    "usage: tick-service [--config FILE] [--listen HOST:PORT] [--data-root DIR] [--nats URL]\n"
    "                    [--web-dir DIR] [--fix-settings FILE]\n";

}  // namespace ticks
