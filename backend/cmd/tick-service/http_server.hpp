// The service's HTTP side: the tick API, /healthz, the page and the /ws stream, on one
// listening socket with one I/O thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fixgw/error.hpp"
#include "tick_hub.hpp"

namespace ticks {

using namespace std::chrono_literals;

struct ServerSettings {
  std::string host = "127.0.0.1";
  uint16_t port = 7999;  // 0 takes a free port
  std::string token;
  std::vector<std::string> allowedOrigins;
  std::filesystem::path webDir;  // empty: the built-in page
  // Ticks that may wait for one WebSocket client; a client that lets more pile up (it does
  // not read) is dropped.
  size_t clientQueueLimit = 20000;
  // Live ticks go out at most once per this, many to a frame.
  std::chrono::milliseconds batchInterval = 10ms;
  // An HTTP connection with no request for this long is closed.
  std::chrono::seconds idleTimeout = 30s;
  size_t maxConnections = 512;
};

struct ServerStats {
  uint64_t streamClients = 0;
  uint64_t droppedClients = 0;
  // The most ticks that ever waited for one client.
  uint64_t maxQueuedTicks = 0;
};

class HttpServer {
 public:
  // Listening once it returns; every connection is served on the server's own thread.
  static fix::Result<std::unique_ptr<HttpServer>> start(const ServerSettings& settings,
                                                        TickHub& hub);
  // Closes every connection and joins the thread.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const;
  ServerStats stats() const;

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ticks
