// The seam between a session and the network: what a session asks for (a DialTarget) and who
// opens it (a Dialer). The product dials real sockets; tests hand out in-memory streams.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fixgw/connect_failure.hpp"
#include "fixgw/error.hpp"
#include "fixgw/timings.hpp"
#include "transport/stream.hpp"

namespace fix {

// Where and how one session connects.
struct DialTarget {
  std::string name;  // the session's display name, for log lines
  std::string host;
  int64_t port = 0;
  bool tls = false;
  bool useProxy = false;
  std::string proxyHost;
  int64_t proxyPort = 0;
  std::string proxyUsername, proxyPassword;
  // How the proxy is spoken to: "auto" (SOCKS5, then HTTP CONNECT on a fresh connection when
  // SOCKS5 fails), "socks5" or "http" (that one only). Anything else refuses the dial.
  std::string proxyType = "auto";
  // TLS: trusted CAs instead of the system's store (both empty: the system's store), a client
  // certificate and its key (both or neither), the lowest version accepted ("", "1.2" or
  // "1.3"), and the name sent in SNI and verified in the certificate (empty: `host`).
  std::string tlsCAFile, tlsCADir;
  std::string tlsCertFile, tlsKeyFile;
  std::string tlsMinVersion;
  std::string tlsServerName;
};

// A dial's outcome: the stream, or the error and the step it failed at.
struct Dialed {
  Result<StreamPtr> stream;
  ConnectStage failedAt = ConnectStage::kDial;  // read only when `stream` failed
};

// Opens a ready stream to a session's counterparty. Implementations report what they do in the
// log themselves (the product's lines, hints included); the caller only learns the outcome.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual Dialed dial(const DialTarget& target, const Timings& timings) = 0;
};

// The product's: direct TCP or the proxy tunnel, then TLS when asked, socket tuning for plain TCP.
std::shared_ptr<Dialer> networkDialer();

}  // namespace fix
