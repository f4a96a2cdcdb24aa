#include "transport/dialer.hpp"

#include <utility>

#include "log.hpp"
#include "transport/proxy_tunnel.hpp"

namespace fix {

namespace {

class NetworkDialer final : public Dialer {
 public:
  Result<StreamPtr> dial(const DialTarget& target, const Timings& timings) override {
    Result<TcpStreamPtr> dialed = target.useProxy
                                      ? dialViaHTTPProxy(target, timings)
                                      : dialTcp(target.host, target.port, timings.connectTimeout);
    if (dialed.err) {
      logf("[FIX] Failed to connect to {}: {}", target.name, dialed.err);
      if (!dialed.err.hint().empty()) logf("[FIX] {}", dialed.err.hint());
      return dialed.err;
    }

    if (target.tls) {
      logf("[FIX] Upgrading connection to TLS for {}", target.name);
      Result<StreamPtr> tls = upgradeToTls(dialed.value, target.host, timings.tlsHandshake);
      if (tls.err) {
        logf("[FIX] TLS handshake failed for {}: {}", target.name, tls.err);
        dialed.value->close();
        return tls.err;
      }
      logf("[FIX] TLS handshake successful for {}", target.name);
      return tls;
    }
    tuneSocket(*dialed.value.get());
    logLine("[FIX] TCP optimizations applied (NoDelay=true, ReadBuf=128KB, WriteBuf=64KB)");
    return StreamPtr(std::move(dialed.value).get());
  }
};

}  // namespace

std::shared_ptr<Dialer> networkDialer() {
  // Stateless, so every engine can share one.
  static const std::shared_ptr<Dialer> dialer = std::make_shared<NetworkDialer>();
  return dialer;
}

}  // namespace fix
