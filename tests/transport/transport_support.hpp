// Fixtures of the transport tests: a certificate authority and server certificates made at test
// time, and the real servers the tests start on free loopback ports (a TLS terminator in front
// of a scripted peer, microsocks, tinyproxy). Every server is stopped when its object goes.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "transport/stream.hpp"

namespace fix::test {

// Certificates for the TLS tests, made once per process with the openssl command-line tool.
// The CA file is what SSL_CERT_FILE names for the whole test program.
class TestPki {
 public:
  static TestPki& instance();
  // Path of the trusted CA file; the file itself is written by ensureCreated().
  const std::string& trustedCaFile() const { return caFile_; }
  // Makes the keys and certificates on first use.
  void ensureCreated();

  std::string key() const { return dir_.file("server.key"); }
  // For DNS:localhost and IP:127.0.0.1, signed by the trusted CA.
  std::string serverCert() const { return dir_.file("server.pem"); }
  // The same names and CA, but no longer valid.
  std::string expiredCert() const { return dir_.file("expired.pem"); }
  // The same names, signed by a CA nobody trusts.
  std::string untrustedCert() const { return dir_.file("untrusted.pem"); }
  // That other CA, as a file and as a directory of hashed names.
  std::string rogueCaFile() const { return dir_.file("rogue-ca.pem"); }
  std::string rogueCaDir() const { return dir_.file("rogue-ca.d"); }
  // For DNS:fix.example.test only (no address), signed by the trusted CA; key() is its key.
  std::string namedCert() const { return dir_.file("named.pem"); }
  // A client certificate signed by the trusted CA, one for the same key signed by the other
  // CA, the key, and the key encrypted with a passphrase.
  std::string clientCert() const { return dir_.file("client.pem"); }
  std::string rogueClientCert() const { return dir_.file("rogue-client.pem"); }
  std::string clientKey() const { return dir_.file("client.key"); }
  std::string encryptedClientKey() const { return dir_.file("client-encrypted.key"); }

 private:
  TestPki();
  TempDir dir_;
  std::string caFile_;
};

// True once `process` listens on 127.0.0.1:port, watching /proc/net/tcp and the process's
// descriptors so that no probe connection disturbs the server, and a listener of someone else's
// on that port does not count; false when `process` ends first or the limit passes.
bool waitListening(int port, ChildProcess& process, std::chrono::milliseconds limit = 10s);

// A server program started on a free loopback port, stopped when destroyed.
class LocalServer {
 public:
  int port() const { return port_; }
  bool running() { return process_ && process_->running(); }
  void stop() { process_.reset(); }

 protected:
  // Starts `argvFor(port)` on a free port, retrying on another port when the program could
  // not bind (a port that was free a moment ago may have been taken since).
  template <typename MakeArgv>
  void start(MakeArgv argvFor) {
    std::string program;
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = freePort();
      std::vector<std::string> argv = argvFor(port_);
      program = argv.front();
      process_ = std::make_unique<ChildProcess>(std::move(argv));
      if (waitListening(port_, *process_)) return;
      process_.reset();
    }
    throw std::runtime_error(program + " did not start listening (is it installed?)");
  }
  TempDir dir_;

 private:
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// stunnel terminating TLS on its port and passing the plain bytes on to 127.0.0.1:backendPort.
// `extraConfig` is added to the end of its configuration (options of the service, or further
// services after a section line).
class TlsTerminator : public LocalServer {
 public:
  TlsTerminator(const std::string& certFile, const std::string& keyFile, int backendPort,
                const std::string& extraConfig = "");
};

// microsocks with user name/password authentication.
class Microsocks : public LocalServer {
 public:
  Microsocks(const std::string& user, const std::string& password);
};

// tinyproxy with Basic authorization, allowing CONNECT to `connectPort` only.
class Tinyproxy : public LocalServer {
 public:
  Tinyproxy(const std::string& user, const std::string& password, int connectPort);
};

// True when `text` matches `pattern`, where each '*' stands for any run of characters (used
// for messages that carry an ephemeral port).
bool globMatch(std::string_view pattern, std::string_view text);

// Reads from `stream` until `n` bytes came, an error, or the limit.
std::string readExactly(Stream& stream, size_t n, std::chrono::milliseconds limit = 5s);

}  // namespace fix::test
