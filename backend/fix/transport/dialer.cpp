#include "transport/dialer.hpp"

#include <utility>

#include "log.hpp"
#include "transport/proxy_tunnel.hpp"

namespace fix {

namespace {

bool hasTlsOptions(const DialTarget& t) {
  return !t.tlsCAFile.empty() || !t.tlsCADir.empty() || !t.tlsCertFile.empty() ||
         !t.tlsKeyFile.empty() || !t.tlsMinVersion.empty();
}

class NetworkDialer final : public Dialer {
 public:
  Dialed dial(const DialTarget& target, const Timings& timings) override {
    // TLS settings of its own are read before any connection is opened, so that one that
    // cannot be used fails the attempt without a word sent to anyone. Without them the
    // handshake makes the platform's default context itself.
    TlsContextPtr tlsContext;
    if (target.tls && hasTlsOptions(target)) {
      auto made = makeTlsContext({.caFile = target.tlsCAFile,
                                  .caDir = target.tlsCADir,
                                  .certFile = target.tlsCertFile,
                                  .keyFile = target.tlsKeyFile,
                                  .minVersion = target.tlsMinVersion});
      if (made.err) {
        logf("[FIX] Failed to connect to {}: {}", target.name, made.err);
        return {made.err, ConnectStage::kTLS};
      }
      tlsContext = std::move(made.value).get();
    }

    Result<TcpStreamPtr> dialed = target.useProxy
                                      ? dialViaHTTPProxy(target, timings)
                                      : dialTcp(target.host, target.port, timings.connectTimeout);
    if (dialed.err) {
      logf("[FIX] Failed to connect to {}: {}", target.name, dialed.err);
      if (!dialed.err.hint().empty()) logf("[FIX] {}", dialed.err.hint());
      return {dialed.err, target.useProxy ? ConnectStage::kProxy : ConnectStage::kDial};
    }

    if (target.tls) {
      logf("[FIX] Upgrading connection to TLS for {}", target.name);
      const std::string& serverName =
          target.tlsServerName.empty() ? target.host : target.tlsServerName;
      Result<StreamPtr> tls =
          upgradeToTls(dialed.value, tlsContext, serverName, timings.tlsHandshake);
      if (tls.err) {
        logf("[FIX] TLS handshake failed for {}: {}", target.name, tls.err);
        dialed.value->close();
        // A server that speaks plain TCP reads the ClientHello as a message it has not yet
        // seen the end of, and says nothing until the handshake gives up.
        Error err = tls.err;
        if (err.code() == ErrorCode::kTimeout) {
          err = std::move(err).withHint(fmt::format(
              "The TLS handshake with {}:{} got no answer; is `ssl` set for a port that speaks "
              "plain TCP?",
              target.host, target.port));
          logf("[FIX] {}", err.hint());
        }
        return {std::move(err), ConnectStage::kTLS};
      }
      logf("[FIX] TLS handshake successful for {}", target.name);
      return {std::move(tls)};
    }
    tuneSocket(*dialed.value.get());
    logLine("[FIX] TCP optimizations applied (NoDelay=true, ReadBuf=128KB, WriteBuf=64KB)");
    return {StreamPtr(std::move(dialed.value).get())};
  }
};

}  // namespace

std::shared_ptr<Dialer> networkDialer() {
  // Stateless, so every engine can share one.
  static const std::shared_ptr<Dialer> dialer = std::make_shared<NetworkDialer>();
  return dialer;
}

}  // namespace fix
