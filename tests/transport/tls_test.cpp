// The TLS handshake: chain, host name and address verification against a CA made at test time,
// and endpoints that do not speak TLS at all; and a session's own TLS settings through the
// product's dialer: trusted CAs, client certificates, the lowest version and the server name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "test_support.hpp"
#include "transport/dialer.hpp"
#include "transport/stream.hpp"
#include "transport_support.hpp"

namespace fix::test {
namespace {

class TlsHandshake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TestPki::instance().ensureCreated(); }
  const TestPki& pki_ = TestPki::instance();
};

TEST_F(TlsHandshake, VerifiesChainNameAndValidity) {
  struct Case {
    const char* name;
    std::string certificate;
    std::string serverName;
    std::string error;  // empty: the handshake succeeds
  };
  const Case cases[] = {
      {"trusted, by host name", pki_.serverCert(), "localhost", ""},
      {"trusted, by address", pki_.serverCert(), "127.0.0.1", ""},
      {"wrong host name", pki_.serverCert(), "fix.example.com",
       "x509: certificate verify failed: hostname mismatch"},
      {"wrong address", pki_.serverCert(), "127.0.0.2",
       "x509: certificate verify failed: IP address mismatch"},
      {"untrusted chain", pki_.untrustedCert(), "localhost",
       "x509: certificate verify failed: unable to get local issuer certificate"},
      {"expired certificate", pki_.expiredCert(), "localhost",
       "x509: certificate verify failed: certificate has expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer backend;
    TlsTerminator endpoint(c.certificate, pki_.key(), backend.port());
    auto dialed = dialTcp("127.0.0.1", endpoint.port(), 2s);
    ASSERT_FALSE(dialed.err) << dialed.err.message();
    auto tls = upgradeToTls(dialed.value, c.serverName, 5s);
    if (!c.error.empty()) {
      EXPECT_EQ(tls.err.message(), c.error);
      EXPECT_TRUE(dialed.value->closed()) << "a failed handshake closes the connection";
      continue;
    }
    ASSERT_FALSE(tls.err) << tls.err.message();
    auto far = backend.accept(5s);
    ASSERT_TRUE(far);
    ASSERT_FALSE(tls.value->write("ping", deadlineIn(2s)).err);
    EXPECT_EQ(far->readBytes(4), "ping");
    ASSERT_TRUE(far->send("pong"));
    EXPECT_EQ(readExactly(*tls.value.get(), 4), "pong");
  }
}

// Endpoints that accept the connection but do not answer as a TLS server would.
TEST_F(TlsHandshake, FailsAgainstEndpointsThatDoNotSpeakTls) {
  struct Case {
    const char* name;
    std::function<void(PeerConnection&)> behave;
    std::vector<std::string> errors;  // any one of them
  };
  const Case cases[] = {
      {"silent", [](PeerConnection&) {}, {"tls handshake: i/o timeout"}},
      // A peer that closes before our ClientHello reaches it sends a FIN, which reads as EOF;
      // one that closes with the ClientHello unread in its socket sends a reset instead. Which
      // comes first is a race, and both are "closed by the peer".
      {"closes at once",
       [](PeerConnection& p) { p.close(); },
       {"tls handshake: EOF", "tls handshake: connection reset by peer"}},
      {"closes with our ClientHello unread",
       [](PeerConnection& p) {
         char first;
         ASSERT_EQ(::recv(p.fd(), &first, 1, 0), 1);
         p.close();
       },
       {"tls handshake: connection reset by peer"}},
      {"answers in plain text",
       [](PeerConnection& p) { p.send("HTTP/1.1 400 Bad Request\r\n\r\n"); },
       {"tls handshake: wrong version number"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer endpoint;
    auto dialed = dialTcp("127.0.0.1", endpoint.port(), 2s);
    ASSERT_FALSE(dialed.err) << dialed.err.message();
    auto start = SteadyClock::now();
    auto handshake = std::async(std::launch::async,
                                [&] { return upgradeToTls(dialed.value, "localhost", 300ms); });
    auto far = endpoint.accept(2s);
    ASSERT_TRUE(far);
    c.behave(*far);
    auto tls = handshake.get();
    EXPECT_THAT(tls.err.message(), ::testing::AnyOfArray(c.errors));
    EXPECT_LT(SteadyClock::now() - start, 3s);
    EXPECT_TRUE(dialed.value->closed());
  }
}

// A session's TLS settings, dialled by the product's dialer to 127.0.0.1 (unless `host` is set).
class TlsSettings : public TlsHandshake {
 protected:
  static Result<StreamPtr> dial(int port, DialTarget target) {
    target.name = "TLS test";
    if (target.host.empty()) target.host = "127.0.0.1";
    target.port = port;
    target.tls = true;
    return networkDialer()->dial(target, fastTimings()).stream;
  }

  // Bytes pass both ways between the stream and the peer behind the TLS endpoint.
  static void expectExchange(Stream& stream, ScriptedPeer& backend) {
    auto far = backend.accept(5s);
    ASSERT_TRUE(far);
    ASSERT_FALSE(stream.write("ping", deadlineIn(2s)).err);
    EXPECT_EQ(far->readBytes(4), "ping");
    ASSERT_TRUE(far->send("pong"));
    EXPECT_EQ(readExactly(stream, 4), "pong");
  }

  // What refused a session: the dial's error, or with TLS 1.3, where the client's part of the
  // handshake ends before the server has judged its certificate, the first read's.
  static std::string refusal(Result<StreamPtr>& dialed) {
    if (dialed.err) return dialed.err.message();
    char byte;
    auto r = dialed.value->read(&byte, 1, deadlineIn(5s));
    dialed.value->close();
    return r.err ? r.err.message() : "a byte came through";
  }

  // A dial refused as `error` says ('*' for any text), or, when it is empty, one that carries
  // bytes both ways to `backend`.
  static void expectOutcome(Result<StreamPtr>& dialed, const std::string& error,
                            ScriptedPeer& backend) {
    if (!error.empty()) {
      const std::string refused = refusal(dialed);
      EXPECT_TRUE(globMatch(error, refused)) << refused;
      return;
    }
    ASSERT_FALSE(dialed.err) << dialed.err.message();
    expectExchange(*dialed.value.get(), backend);
    dialed.value->close();
  }
};

// The CAs given replace the system's store (here the test CA SSL_CERT_FILE names) rather than
// adding to it.
TEST_F(TlsSettings, TrustsTheGivenCAsInsteadOfTheSystemStore) {
  ScriptedPeer backend;
  TlsTerminator trusted(pki_.serverCert(), pki_.key(), backend.port());
  TlsTerminator rogue(pki_.untrustedCert(), pki_.key(), backend.port());
  struct Case {
    const char* name;
    const TlsTerminator& endpoint;
    std::string caFile, caDir;
    std::string error;  // empty: verified
  };
  const Case cases[] = {
      {"CA file of the signer", rogue, pki_.rogueCaFile(), "", ""},
      {"CA directory of the signer", rogue, "", pki_.rogueCaDir(), ""},
      {"CA file of another CA", trusted, pki_.rogueCaFile(), "",
       "x509: certificate verify failed: unable to get local issuer certificate"},
      {"CA directory of another CA", trusted, "", pki_.rogueCaDir(),
       "x509: certificate verify failed: unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dialed = dial(c.endpoint.port(), {.tlsCAFile = c.caFile, .tlsCADir = c.caDir});
    expectOutcome(dialed, c.error, backend);
  }
}

TEST_F(TlsSettings, ClientCertificateForAServerThatRequiresOne) {
  ScriptedPeer backend;
  TlsTerminator endpoint(pki_.serverCert(), pki_.key(), backend.port(),
                         fmt::format("CAfile = {}\nverifyChain = yes\n", pki_.trustedCaFile()));
  struct Case {
    const char* name;
    std::string certFile, keyFile;
    std::string error;  // '*' for any text; empty: the server lets it in
  };
  const Case cases[] = {
      {"signed by the CA the server trusts", pki_.clientCert(), pki_.clientKey(), ""},
      {"none", "", "", "tls: *alert certificate required"},
      {"signed by another CA", pki_.rogueClientCert(), pki_.clientKey(), "tls: *alert unknown ca"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dialed = dial(endpoint.port(), {.tlsCertFile = c.certFile, .tlsKeyFile = c.keyFile});
    expectOutcome(dialed, c.error, backend);
  }
}

TEST_F(TlsSettings, LowestVersionAgainstAServerLimitedToTls12) {
  ScriptedPeer backend;
  TlsTerminator endpoint(pki_.serverCert(), pki_.key(), backend.port(),
                         "sslVersionMax = TLSv1.2\n");
  struct Case {
    std::string minVersion;
    std::string error;  // '*' for any text; empty: connects
  };
  const Case cases[] = {
      {"", ""},
      {"1.2", ""},
      {"1.3", "tls handshake: *protocol version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minVersion);
    auto dialed = dial(endpoint.port(), {.tlsMinVersion = c.minVersion});
    expectOutcome(dialed, c.error, backend);
  }
}

// The endpoint's certificate names fix.example.test only. Connections that send that name in
// SNI reach the backend through a service of their own; any other goes to a closed port, so
// that only a session which really sent the name gets its bytes through.
TEST_F(TlsSettings, ServerNameForSniAndVerification) {
  ScriptedPeer backend;
  ClosedPort nowhere;
  TlsTerminator endpoint(pki_.namedCert(), pki_.key(), nowhere.port(),
                         fmt::format("[by-name]\n"
                                     "sni = fix:fix.example.test\n"
                                     "connect = 127.0.0.1:{}\n"
                                     "cert = {}\n"
                                     "key = {}\n",
                                     backend.port(), pki_.namedCert(), pki_.key()));
  struct Case {
    const char* name;
    std::string host;
    std::string serverName;
    std::string error;  // empty: verified
  };
  const Case cases[] = {
      {"the certificate's name, to an address", "127.0.0.1", "fix.example.test", ""},
      {"the certificate's name, to a host name", "localhost", "fix.example.test", ""},
      {"no name: the address is verified", "127.0.0.1", "",
       "x509: certificate verify failed: IP address mismatch"},
      {"another name", "127.0.0.1", "other.example.test",
       "x509: certificate verify failed: hostname mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dialed = dial(endpoint.port(), {.host = c.host, .tlsServerName = c.serverName});
    expectOutcome(dialed, c.error, backend);
  }
}

// Settings that cannot work are refused as such before any connection is opened: the target
// is a port that would refuse one.
TEST_F(TlsSettings, UnusableSettingsAreRefusedBeforeDialling) {
  ClosedPort nowhere;
  TempDir dir;
  const std::string missing = dir.file("missing.pem");
  const std::string notPem = dir.file("not-pem.txt");
  writeFile(notPem, "not a certificate\n");
  struct Case {
    const char* name;
    DialTarget settings;
    std::string error;  // '*' for any text
  };
  const Case cases[] = {
      {"certificate without key",
       {.tlsCertFile = pki_.clientCert()},
       "tls: TLSCertFile " + pki_.clientCert() + " is set without TLSKeyFile*"},
      {"key without certificate",
       {.tlsKeyFile = pki_.clientKey()},
       "tls: TLSKeyFile " + pki_.clientKey() + " is set without TLSCertFile*"},
      {"unknown lowest version",
       {.tlsMinVersion = "1.1"},
       "tls: TLSMinVersion \"1.1\" is not a version (use 1.2 or 1.3)"},
      {"lowest version in another spelling",
       {.tlsMinVersion = "TLSv1.3"},
       "tls: TLSMinVersion \"TLSv1.3\" is not a version*"},
      {"missing CA file",
       {.tlsCAFile = missing},
       "tls: TLSCAFile " + missing + ": *No such file or directory*"},
      {"CA file without a certificate", {.tlsCAFile = notPem}, "tls: TLSCAFile " + notPem + ": *"},
      {"missing CA directory",
       {.tlsCADir = missing},
       "tls: TLSCADir " + missing + ": no such file or directory"},
      {"CA directory that is a file",
       {.tlsCADir = notPem},
       "tls: TLSCADir " + notPem + ": not a directory"},
      {"missing certificate file",
       {.tlsCertFile = missing, .tlsKeyFile = pki_.clientKey()},
       "tls: TLSCertFile " + missing + ": *No such file or directory*"},
      {"missing key file",
       {.tlsCertFile = pki_.clientCert(), .tlsKeyFile = missing},
       "tls: TLSKeyFile " + missing + ": *No such file or directory*"},
      {"key of another certificate",
       {.tlsCertFile = pki_.clientCert(), .tlsKeyFile = pki_.key()},
       "tls: TLSKeyFile " + pki_.key() + " does not belong to TLSCertFile " + pki_.clientCert() +
           ": *"},
      // With nobody to type a passphrase, the key is refused rather than asked for.
      {"encrypted key",
       {.tlsCertFile = pki_.clientCert(), .tlsKeyFile = pki_.encryptedClientKey()},
       "tls: TLSKeyFile " + pki_.encryptedClientKey() + ": *"},
      {"unknown proxy type",
       {.useProxy = true,
        .proxyHost = "127.0.0.1",
        .proxyPort = nowhere.port(),
        .proxyType = "socks4"},
       "unknown proxy type \"socks4\" (use auto, socks5 or http)"},
  };
  // Neither the keys nor anything else read from a file may show in what is reported.
  const std::vector<std::string> keyLines = {readFile(pki_.clientKey()).substr(28, 40),
                                             readFile(pki_.encryptedClientKey()).substr(38, 40)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto dialed = dial(nowhere.port(), c.settings);
    ASSERT_TRUE(dialed.err);
    EXPECT_EQ(dialed.err.code(), ErrorCode::kConfiguration) << dialed.err.message();
    EXPECT_TRUE(globMatch(c.error, dialed.err.message())) << dialed.err.message();
    EXPECT_EQ(log.messages(), std::vector<std::string>{"[FIX] Failed to connect to TLS test: " +
                                                       dialed.err.message()});
    for (const std::string& line : keyLines) {
      EXPECT_EQ(dialed.err.message().find(line), std::string::npos);
      EXPECT_EQ(log.dump().find(line), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace fix::test
