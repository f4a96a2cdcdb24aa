// The back end's tick service: quotes from the bus (or a market data session of its own)
// stored per symbol, served as an API, a live stream and a page. Runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "bus_source.hpp"
#include "fix_source.hpp"
#include "http_server.hpp"
#include "log.hpp"
#include "settings.hpp"
#include "tick_hub.hpp"

int main(int argc, char** argv) {
  auto loaded = ticks::settingsFromArgs(argc, argv);
  if (loaded.err) {
    fmt::print(stderr, "tick-service: {}\n{}", loaded.err.message(), ticks::kUsage);
    return 2;
  }
  const ticks::ServiceSettings& s = loaded.value.get();

  // Every thread started from here on leaves these two to the wait at the end.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  ticks::TickHub hub(s.dataRoot, s.retention);
  ticks::ServerSettings server;
  server.host = s.listenHost;
  server.port = s.listenPort;
  server.token = s.token;
  server.allowedOrigins = s.allowedOrigins;
  server.webDir = s.webDir;
  auto http = ticks::HttpServer::start(server, hub);
  if (http.err) {
    fix::logf("tick-service: {}", http.err.message());
    return 1;
  }
  const std::string host =
      s.listenHost.find(':') != std::string::npos ? "[" + s.listenHost + "]" : s.listenHost;
  const uint16_t port = (*http.value)->port();
  fix::logf(
      "tick-service: listening on http://{}:{} (page at http://{}:{}/, stream at ws://{}:{}/ws)",
      host, port, host, port, host, port);
  fix::logf("tick-service: ticks stored under {}", s.dataRoot.string());

  std::unique_ptr<ticks::BusSource> bus;
  std::unique_ptr<ticks::FixSource> session;
  if (!s.natsURL.empty()) {
    bus = std::make_unique<ticks::BusSource>(
        ticks::BusSettings{s.natsURL, s.stream, s.durable, s.subjectPrefix}, hub);
  } else {
    auto started = ticks::FixSource::start(
        ticks::FixFeedSettings{s.fixSettings, s.session, s.symbols, s.dataRoot}, hub);
    if (started.err) {
      fix::logf("tick-service: {}", started.err.message());
      return 1;
    }
    session = std::move(started.value).get();
  }

  int signal = 0;
  sigwait(&stopSignals, &signal);
  fix::logf("tick-service: stopping on signal {}", signal);
  bus.reset();
  session.reset();
  http.value.get().reset();
  fix::logf("tick-service: stopped");
  return 0;
}
