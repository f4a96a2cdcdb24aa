/*
 * Makes the certificates, runs the real servers and holds the small matching and reading helpers
 * that the transport tests rely on. Before the tests start, a global environment points
 * SSL_CERT_FILE at a path inside the TestPki directory; ensureCreated() later fills that directory
 * by running openssl through run(). Each server constructor hands start() a lambda that turns a
 * port into an argument list, writing a config file first where the program needs one. start()
 * then relies on waitListening(), which matches a listening socket's inode in /proc/net/tcp
 * against the child's own descriptors.
 */
#include "transport_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace fix::test {

namespace {

// Points OpenSSL at the test CA. The environment is touched here only, before any test (and so
// any thread) starts; the certificate files are made later, when a test first needs them.
class TrustedCaEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("SSL_CERT_FILE", TestPki::instance().trustedCaFile().c_str(), 1);
  }
};

// Registered during static initialization, so it is in place before the tests run; GoogleTest
// takes ownership of the object, hence the plain new.
[[maybe_unused]] const auto* const registered =
    ::testing::AddGlobalTestEnvironment(new TrustedCaEnvironment);

// Output is appended to one tool.log per directory, so the exception text also shows what earlier
// commands there logged.
void run(const std::string& dir, const std::string& command) {
  std::string full = fmt::format("cd '{}' && {} >>tool.log 2>&1", dir, command);
  if (std::system(full.c_str()) != 0) {
    throw std::runtime_error(fmt::format("'{}' failed:\n{}", command, readFile(dir + "/tool.log")));
  }
}

// The inode of the socket a line of /proc/net/tcp shows listening on 127.0.0.1:port (or on
// every address), 0 when the line shows no such listener.
uint64_t listenerInode(const std::string& line, int port) {
  // The table's heading line needs no special case: its second word is not one of the addresses
  // compared below.
  std::istringstream in(line);
  std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
  uint64_t inode = 0;
  in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
      inode;
  if (local != fmt::format("0100007F:{:04X}", port) &&
      local != fmt::format("00000000:{:04X}", port))
    return 0;
  return state == "0A" ? inode : 0;  // 0A: LISTEN
}

// True when process `pid` holds the socket with this inode: a port taken by someone else
// between the look for a free one and the server's bind is not the server listening.
bool holdsSocket(int pid, uint64_t inode) {
  const std::string want = fmt::format("socket:[{}]", inode);
  std::error_code ec;
  // With the error code, a process whose directory can't be opened yields an empty range and so
  // false, not an exception.
  for (const auto& entry :
       std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    // A descriptor may close between the listing and this read; the link then reads as empty and
    // does not match.
    std::error_code linkError;
    if (std::filesystem::read_symlink(entry.path(), linkError).string() == want) return true;
  }
  return false;
}

}  // namespace

TestPki& TestPki::instance() {
  static TestPki pki;
  return pki;
}

TestPki::TestPki() : caFile_(dir_.file("ca.pem")) {}

void TestPki::ensureCreated() {
  static std::once_flag once;
  // If a command throws, the flag stays unset and the exception reaches the caller, so the next
  // call runs the whole block again.
  std::call_once(once, [this] {
    const std::string& d = dir_.path();
    const std::string newKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    writeFile(dir_.file("names.cnf"), "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    run(d, fmt::format("openssl req -x509 {} -keyout ca.key -out ca.pem -days 30 "
                       "-subj '/CN=Transport Test CA'",
                       newKey));
    run(d, fmt::format("openssl req -x509 {} -keyout rogue-ca.key -out rogue-ca.pem -days 30 "
                       "-subj '/CN=Rogue CA'",
                       newKey));
    run(d, fmt::format("openssl req {} -keyout server.key -out server.csr -subj /CN=localhost",
                       newKey));
    // All server certificates come from the same server.csr, which is why server.key fits each of
    // them.
    auto sign = [&](const std::string& ca, int days, const std::string& out) {
      run(d, fmt::format("openssl x509 -req -in server.csr -CA {0}.pem -CAkey {0}.key "
                         "-CAcreateserial -days {1} -extfile names.cnf -out {2}",
                         ca, days, out));
    };
    sign("ca", 30, "server.pem");
    // A negative lifetime puts the end date a day in the past, so the certificate is expired from
    // the start.
    sign("ca", -1, "expired.pem");
    sign("rogue-ca", 30, "untrusted.pem");

    writeFile(dir_.file("named.cnf"), "subjectAltName=DNS:fix.example.test\n");
    run(d,
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 "
        "-extfile named.cnf -out named.pem");
    // OpenSSL finds CAs in a directory by subject-hash file names, which rehash creates as links.
    run(d, "mkdir rogue-ca.d && cp rogue-ca.pem rogue-ca.d/ && openssl rehash rogue-ca.d");

    writeFile(dir_.file("client.cnf"), "extendedKeyUsage=clientAuth\n");
    run(d, fmt::format("openssl req {} -keyout client.key -out client.csr -subj /CN=fixclient",
                       newKey));
    // Both CAs sign the same request, so client.key pairs with either certificate and only the
    // issuer differs.
    for (const char* ca : {"ca", "rogue-ca"}) {
      run(d, fmt::format("openssl x509 -req -in client.csr -CA {0}.pem -CAkey {0}.key "
                         "-CAcreateserial -days 30 -extfile client.cnf -out {1}",
                         ca, std::string(ca) == "ca" ? "client.pem" : "rogue-client.pem"));
    }
    run(d,
        "openssl pkey -in client.key -aes256 -passout pass:secret-phrase "
        "-out client-encrypted.key");
  });
}

bool waitListening(int port, ChildProcess& process, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
      const uint64_t inode = listenerInode(line, port);
      if (inode != 0 && holdsSocket(process.pid(), inode)) return true;
    }
    // Checked after the table scan, so a child that has exited ends the wait at once instead of
    // using up the limit.
    if (!process.running()) return false;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TlsTerminator::TlsTerminator(const std::string& certFile, const std::string& keyFile,
                             int backendPort, const std::string& extraConfig) {
  // Called again for each attempt, so the config is rewritten with the new port. Foreground mode
  // keeps stunnel in the child process itself, whose pid waitListening() inspects.
  start([&](int port) {
    std::string config = dir_.file("stunnel.conf");
    writeFile(config, fmt::format("foreground = yes\n"
                                  "pid =\n"
                                  "syslog = no\n"
                                  "debug = 2\n"
                                  "[fix]\n"
                                  "accept = 127.0.0.1:{}\n"
                                  "connect = 127.0.0.1:{}\n"
                                  "cert = {}\n"
                                  "key = {}\n"
                                  "{}",
                                  port, backendPort, certFile, keyFile, extraConfig));
    return std::vector<std::string>{"/usr/bin/stunnel4", config};
  });
}

Microsocks::Microsocks(const std::string& user, const std::string& password) {
  start([&](int port) {
    return std::vector<std::string>{"/usr/bin/microsocks",
                                    "-i",
                                    "127.0.0.1",
                                    "-p",
                                    std::to_string(port),
                                    "-u",
                                    user,
                                    "-P",
                                    password};
  });
}

Tinyproxy::Tinyproxy(const std::string& user, const std::string& password, int connectPort) {
  start([&](int port) {
    std::string config = dir_.file("tinyproxy.conf");
    writeFile(config, fmt::format("Listen 127.0.0.1\n"
                                  "Port {}\n"
                                  "Timeout 600\n"
                                  "BasicAuth {} {}\n"
                                  "ConnectPort {}\n"
                                  "Allow 127.0.0.1\n"
                                  "LogLevel Warning\n",
                                  port, user, password, connectPort));
    // -d keeps tinyproxy in the foreground, so the listening socket belongs to the pid being
    // watched.
    return std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", config};
  });
}

bool globMatch(std::string_view pattern, std::string_view text) {
  size_t star = pattern.find('*');
  if (star == std::string_view::npos) return pattern == text;
  // Also rejects text shorter than the prefix, which keeps `star` within the text for the substr
  // calls below.
  if (text.substr(0, star) != pattern.substr(0, star)) return false;
  std::string_view rest = pattern.substr(star + 1);
  // Tries each length for the star, shortest first: "port *!" against "port 5001!" starts at 5 and
  // succeeds at 9, where "!" is left. The bound includes text.size() so that a star can match
  // nothing, as in "ab*" against "ab".
  for (size_t from = star; from <= text.size(); ++from) {
    if (globMatch(rest, text.substr(from))) return true;
  }
  return false;
}

std::string readExactly(Stream& stream, size_t n, std::chrono::milliseconds limit) {
  // One deadline covers all the reads together, so data trickling in does not extend the limit.
  Deadline deadline = deadlineIn(limit);
  std::string out;
  char buffer[4096];
  while (out.size() < n) {
    // The request is capped at what is still missing, so bytes after the first `n` stay in the
    // stream for the next read.
    auto r = stream.read(buffer, std::min(sizeof buffer, n - out.size()), deadline);
    if (r.err) break;
    out.append(buffer, r.bytes);
  }
  // Shorter than `n` when a read ended in an error or at the deadline; callers see this only from
  // the size.
  return out;
}

}  // namespace fix::test
