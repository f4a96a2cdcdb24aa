// Byte streams to a peer: plain TCP and TLS over TCP, behind one interface. Every read and
// write takes its own deadline; a time-out is told apart from other failures; close() from any
// thread wakes a blocked read, and the descriptor is released only when the last owner lets go
// (streams are shared through shared_ptr), so its number is never reused under a reader.
// Whole writes from several threads never interleave.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fixgw/error.hpp"

namespace fix {

using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

inline Deadline deadlineIn(std::chrono::milliseconds d) {
  return SteadyClock::now() + d;
}

struct IoResult {
  size_t bytes = 0;  // bytes moved, also when a write failed part way
  Error err;         // set on any failure; a deadline that passed is ErrorCode::kTimeout
};

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at most `capacity` bytes (one read); 0 bytes with an error on end of stream ("EOF",
  // ErrorCode::kClosed).
  virtual IoResult read(char* buffer, size_t capacity, Deadline deadline) = 0;
  // Writes all of `data` as one unit; concurrent writes are serialised whole. The deadline also
  // bounds the wait for another writer to finish.
  virtual IoResult write(std::string_view data, Deadline deadline) = 0;
  // Idempotent; wakes blocked reads and writes, which then fail with
  // "use of closed network connection" (ErrorCode::kClosed).
  virtual void close() = 0;
};

using StreamPtr = std::shared_ptr<Stream>;

class TcpStream;
using TcpStreamPtr = std::shared_ptr<TcpStream>;

// Resolves and connects within `timeout` (name resolution included; every resolved address is
// tried in turn). Errors read like "dial tcp 127.0.0.1:1: connect: connection refused" or
// "dial tcp 127.0.0.1:1: i/o timeout".
Result<TcpStreamPtr> dialTcp(const std::string& host, int64_t port,
                             std::chrono::milliseconds timeout);

// Applies the low-latency tuning of plain TCP sessions: no-delay, 128 KB receive buffer,
// 64 KB send buffer, keep-alive with a 30 s period. Failures are ignored.
void tuneSocket(TcpStream& stream);

// What a TLS client trusts and how it presents itself. The defaults are the platform's trusted
// roots (SSL_CERT_FILE / SSL_CERT_DIR are honoured), no client certificate, TLS 1.2 or later.
struct TlsOptions {
  // Trusted CAs, a PEM file and/or a directory of hashed names, instead of the platform's.
  std::string caFile, caDir;
  // A client certificate (PEM, with its chain) and its unencrypted key: both or neither.
  std::string certFile, keyFile;
  std::string minVersion;  // "", "1.2" or "1.3"
};

// The options with their files read, shared by any number of handshakes.
class TlsContext;
using TlsContextPtr = std::shared_ptr<const TlsContext>;

// Options that cannot be used are ErrorCode::kConfiguration, naming the setting or the file and
// OpenSSL's reason; never anything read from a file.
Result<TlsContextPtr> makeTlsContext(const TlsOptions& options);

// Runs a TLS client handshake over `tcp` within `handshakeTimeout`, with SNI and host name
// verification against what `context` trusts (no context: the default options); an IP literal
// as `serverName` is verified against the certificate's IP addresses and sends no SNI. The
// TcpStream is owned by the returned stream; on failure it is closed.
Result<StreamPtr> upgradeToTls(TcpStreamPtr tcp, const TlsContextPtr& context,
                               const std::string& serverName,
                               std::chrono::milliseconds handshakeTimeout);
// The same with the default options.
Result<StreamPtr> upgradeToTls(TcpStreamPtr tcp, const std::string& serverName,
                               std::chrono::milliseconds handshakeTimeout);

class TcpStream : public Stream {
 public:
  explicit TcpStream(int fd);  // takes ownership of a connected, non-blocking socket
  ~TcpStream() override;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  IoResult read(char* buffer, size_t capacity, Deadline deadline) override;
  IoResult write(std::string_view data, Deadline deadline) override;
  void close() override;
  int fd() const { return fd_; }
  bool closed() const;
  // "127.0.0.1:5000->127.0.0.1:6000", as the error texts show the connection.
  const std::string& endpoints() const;

 private:
  struct State;
  // Readies the socket for a recv that waits until `deadline` (roughly: up to a second less);
  // false when such a wait does not fit (a deadline under a second away) or cannot be set up.
  bool prepareBlockingRead(Deadline deadline);
  int fd_;
  std::unique_ptr<State> state_;
};

}  // namespace fix
