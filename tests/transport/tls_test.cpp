// The TLS handshake: chain, host name and address verification against a CA made at test time,
// and endpoints that do not speak TLS at all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "test_support.hpp"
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

}  // namespace
}  // namespace fix::test
