// fix-gateway --config gateway.toml: runs every session of the settings file, publishes their
// records to NATS JetStream, takes commands from it and serves health and metrics, until
// SIGTERM or SIGINT; then logs every session out and exits with 0. A settings file or a bus
// that cannot be used ends it at once with 1 (2 for a wrong command line).
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <nats/nats.h>

#include "log.hpp"
#include "service.hpp"

int main(int argc, char** argv) {
  std::string config;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--config") == 0 && i + 1 < argc) {
      config = argv[++i];
    } else {
      config.clear();
      break;
    }
  }
  if (config.empty()) {
    std::fputs("usage: fix-gateway --config SETTINGS.toml\n", stderr);
    return 2;
  }
  // Taken by sigtimedwait below rather than by a handler; blocked before any thread starts, so
  // that every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  {
    fix::Result<std::unique_ptr<fix::service::GatewayService>> service =
        fix::service::GatewayService::open({.settingsFile = config});
    if (service.err) {
      fix::logf("[SERVICE] Cannot start: {}", service.err);
      return 1;
    }
    fix::service::GatewayService& s = **service.value;
    s.connectAll();
    fix::logf("[SERVICE] Running");
    const timespec second{1, 0};
    for (;;) {
      const int sig = sigtimedwait(&signals, nullptr, &second);
      if (sig == SIGTERM || sig == SIGINT) {
        fix::logf("[SERVICE] Received {}", sig == SIGTERM ? "SIGTERM" : "SIGINT");
        break;
      }
      s.tick();
    }
    s.shutdown();
  }
  // The client library's own threads may still be in a callback (one that logs) when the
  // connection is gone; they end here, before the logger does.
  nats_CloseAndWait(2000);
  return 0;
}
