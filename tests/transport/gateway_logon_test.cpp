// Whole logons of the gateway to the QuickFIX test acceptor over every road a session can
// take: through microsocks (SOCKS5) or tinyproxy (HTTP CONNECT after the SOCKS5 attempt runs
// out of time), with TLS inside the tunnel or directly, and the failures of each road ending
// in their log line, the hint where one is known, "DISCONNECTED" and the application's
// onConnectFailed with the step that failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "transport_support.hpp"

namespace fix::test {
namespace {

class GatewayLogon : public ::testing::Test {
 protected:
  // Done once, before the test bodies run, because the tables and terminators there read
  // certificates and the key from this shared instance.
  static void SetUpTestSuite() { TestPki::instance().ensureCreated(); }

  void SetUp() override {
    acceptor_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{peerBinary("qf-acceptor"), "--port", "0", "--dict",
                                 testDataFile("FIX44.xml"), "--reset-on-logon"});
    // Port 0 leaves the choice of a free port to the system, so the number is known only from this
    // line: "READY 40123" gives 40123 once the six characters of the prefix are cut. Without it
    // acceptorPort_ would stay 0, hence the fatal check.
    ASSERT_TRUE(acceptor_->waitForLine("READY ")) << "qf-acceptor did not start";
    for (auto& l : acceptor_->lines())
      if (l.rfind("READY ", 0) == 0) acceptorPort_ = std::stoi(l.substr(6));
  }

  // Connects ORLEQ2 with these settings and returns the status it ends in; the gateway's
  // callbacks go to `handler` when one is given.
  std::string connect(std::map<std::string, std::string> env,
                      std::shared_ptr<EventHandler> handler = {}) {
    env.emplace("FIX_STORE_DIR", dir_.path());
    Timings t = fastTimings();
    t.socks5Exchange = 300ms;  // tinyproxy never answers a SOCKS5 greeting
    auto opened = OpenFIXGateway({.env = mapEnv(env), .handler = std::move(handler), .timings = t});
    EXPECT_FALSE(opened.err) << opened.err.message();
    if (opened.err) return "";
    gw_ = std::move(opened.value).get();
    EXPECT_FALSE(gw_->Connect("ORLEQ2"));
    // The outcome is the first status past the connecting ones.
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while ((status() == "CONNECTING" || status() == "CONNECTED") &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    return status();
  }
  std::string status() { return gw_->GetDetailedStatus().at("ORLEQ2").Status; }

  // Members are destroyed in reverse order: first the gateway, then the acceptor, then this
  // directory, so the store directory outlives the gateway that was given it.
  TempDir dir_;
  std::unique_ptr<ChildProcess> acceptor_;
  int acceptorPort_ = 0;
  std::unique_ptr<FIXGateway> gw_;
};

TEST_F(GatewayLogon, ThroughEachProxyWithAndWithoutTls) {
  const TestPki& pki = TestPki::instance();
  struct Case {
    const char* name;
    bool socks;  // microsocks, else tinyproxy
    bool tls;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"microsocks",
       true,
       false,
       {"[FIX] SOCKS5 tunnel established to localhost:*",
        "[FIX] TCP optimizations applied (NoDelay=true, ReadBuf=128KB, WriteBuf=64KB)"}},
      {"tinyproxy",
       false,
       false,
       {"[FIX] SOCKS5 failed (*), falling back to HTTP CONNECT",
        "[FIX] HTTP tunnel established through proxy to localhost:*",
        "[FIX] TCP optimizations applied (NoDelay=true, ReadBuf=128KB, WriteBuf=64KB)"}},
      {"tinyproxy, TLS inside",
       false,
       true,
       {"[FIX] HTTP tunnel established through proxy to localhost:*",
        "[FIX] Upgrading connection to TLS for ORLEQ Market Data Feed",
        "[FIX] TLS handshake successful for ORLEQ Market Data Feed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    std::optional<TlsTerminator> tls;
    // With TLS the gateway has to reach the terminator, which stands in front of the acceptor, so
    // fixPort is the terminator's port. In plain rows the optional stays empty and the acceptor is
    // dialled itself.
    if (c.tls) tls.emplace(pki.serverCert(), pki.key(), acceptorPort_);
    int fixPort = c.tls ? tls->port() : acceptorPort_;
    std::unique_ptr<LocalServer> proxy;
    if (c.socks) {
      proxy = std::make_unique<Microsocks>("gwuser", "s3cret");
    } else {
      proxy = std::make_unique<Tinyproxy>("gwuser", "s3cret", fixPort);
    }
    // tinyproxy is given the endpoint by name, microsocks by address.
    std::string host = c.socks ? "127.0.0.1" : "localhost";
    std::string result = connect({{"ORLEQ_HOST", host},
                                  {"ORLEQ_PORT", std::to_string(fixPort)},
                                  {"ORLEQ_SSL", c.tls ? "true" : "false"},
                                  {"ORLEQ_PROXY_HOST", "127.0.0.1"},
                                  {"ORLEQ_PROXY_PORT", std::to_string(proxy->port())},
                                  {"ORLEQ_PROXY_USERNAME", "gwuser"},
                                  {"ORLEQ_PROXY_PASSWORD", "s3cret"}});
    EXPECT_EQ(result, "LOGGED_IN") << log.dump();
    auto messages = log.messages();
    for (std::string expected : c.lines) {
      if (c.socks) {
        auto at = expected.find("localhost");
        if (at != std::string::npos) expected.replace(at, 9, "127.0.0.1");
      }
      bool found = false;
      for (auto& m : messages) found = found || globMatch(expected, m);
      EXPECT_TRUE(found) << expected << "\n" << log.dump();
    }
    // The tuning line must appear in plain rows and be absent in the TLS row, which the list of
    // expected lines alone could not demand.
    bool tuned = log.contains("[FIX] TCP optimizations applied");
    EXPECT_EQ(tuned, !c.tls);
    EXPECT_EQ(log.dump().find("s3cret"), std::string::npos);
    // The logout has to reach the acceptor before the gateway is destroyed. The reset then comes
    // while this row's proxy, terminator and log capture still exist, since they are locals of the
    // loop body and gw_ is not.
    ASSERT_FALSE(gw_->Disconnect("ORLEQ2"));
    ASSERT_TRUE(acceptor_->waitForLine("LOGOUT ORLEQ->ORLEQ2"));
    gw_.reset();
  }
}

// What the application is told of failed connects.
class ConnectFailures final : public EventHandler {
 public:
  void onConnectFailed(const ConnectFailure& failure) override {
    std::lock_guard lock(mu_);
    failures_.push_back(failure);
  }
  std::vector<ConnectFailure> failures() const {
    std::lock_guard lock(mu_);
    return failures_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<ConnectFailure> failures_;
};

TEST_F(GatewayLogon, FailuresOfEachRoad) {
  const TestPki& pki = TestPki::instance();
  struct Case {
    const char* name;
    std::string proxy;               // "microsocks", "tinyproxy" or "" for a direct connection
    std::string certificate;         // the TLS endpoint's, "" for a silent endpoint
    ConnectStage stage;              // what the application is told
    std::vector<std::string> lines;  // logged one after the other
    // Direct and without TLS: "closed port" for a provider that is down, else the CompID
    // the acceptor does not know.
    std::string plain;
  };
  ClosedPort closedPort;
  const Case cases[] = {
      {"provider down",
       "",
       "",
       ConnectStage::kDial,
       {"[FIX] Failed to connect to ORLEQ Market Data Feed: dial tcp *"},
       "closed port"},
      // QuickFIX drops a Logon of a session it does not know without a word.
      {"unknown SenderCompID",
       "",
       "",
       ConnectStage::kNoLogonAnswer,
       {"[FIX] Logon failed for ORLEQ Market Data Feed: failed to read logon response: *",
        "[FIX] The counterparty closed the connection without answering the Logon; check "
        "SenderCompID, TargetCompID and the credentials"},
       "NOBODY"},
      // microsocks refuses the password, then answers the HTTP CONNECT as a SOCKS5 greeting.
      {"microsocks, wrong password",
       "microsocks",
       "",
       ConnectStage::kProxy,
       {"[FIX] Failed to connect to ORLEQ Market Data Feed: proxy connection failed: "
        "\\x05\\xFF",
        "[FIX] The proxy at 127.0.0.1:* answered the HTTP CONNECT in SOCKS5, so it speaks only "
        "SOCKS5; check the SOCKS5 failure logged before and the proxy user name and password"}},
      {"tinyproxy, wrong password",
       "tinyproxy",
       "",
       ConnectStage::kProxy,
       {"[FIX] Failed to connect to ORLEQ Market Data Feed: proxy connection failed: HTTP/1.0 "
        "401 *"}},
      {"untrusted certificate",
       "",
       pki.untrustedCert(),
       ConnectStage::kTLS,
       {"[FIX] TLS handshake failed for ORLEQ Market Data Feed: x509: certificate verify failed: "
        "unable to get local issuer certificate"}},
      {"expired certificate",
       "",
       pki.expiredCert(),
       ConnectStage::kTLS,
       {"[FIX] TLS handshake failed for ORLEQ Market Data Feed: x509: certificate verify failed: "
        "certificate has expired"}},
      // A port that speaks plain TCP takes the ClientHello for the start of a message.
      {"silent endpoint",
       "",
       "",
       ConnectStage::kTLS,
       {"[FIX] TLS handshake failed for ORLEQ Market Data Feed: tls handshake: i/o timeout",
        "[FIX] The TLS handshake with 127.0.0.1:* got no answer; is `ssl` set for a port that "
        "speaks plain TCP?"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    std::map<std::string, std::string> env{{"ORLEQ_HOST", "127.0.0.1"}};
    std::unique_ptr<LocalServer> proxy;
    std::optional<TlsTerminator> tls;
    ScriptedPeer silent;
    if (!c.plain.empty()) {
      const bool down = c.plain == "closed port";
      env.insert({{"ORLEQ_PORT", std::to_string(down ? closedPort.port() : acceptorPort_)},
                  {"ORLEQ_USE_PROXY", "false"}});
      if (!down) env.insert({"ORLEQ2_SENDER_COMP_ID", c.plain});
    } else if (!c.proxy.empty()) {
      if (c.proxy == "microsocks") {
        proxy = std::make_unique<Microsocks>("gwuser", "right");
      } else {
        proxy = std::make_unique<Tinyproxy>("gwuser", "right", acceptorPort_);
      }
      env.insert({{"ORLEQ_PORT", std::to_string(acceptorPort_)},
                  {"ORLEQ_PROXY_HOST", "127.0.0.1"},
                  {"ORLEQ_PROXY_PORT", std::to_string(proxy->port())},
                  {"ORLEQ_PROXY_USERNAME", "gwuser"},
                  {"ORLEQ_PROXY_PASSWORD", "wrong"}});
    } else {
      int port = silent.port();
      if (!c.certificate.empty()) {
        tls.emplace(c.certificate, pki.key(), acceptorPort_);
        port = tls->port();
      }
      env.insert({{"ORLEQ_PORT", std::to_string(port)},
                  {"ORLEQ_USE_PROXY", "false"},
                  {"ORLEQ_SSL", "true"}});
    }
    auto handler = std::make_shared<ConnectFailures>();
    EXPECT_EQ(connect(env, handler), "DISCONNECTED");
    ASSERT_TRUE(eventually([&] { return !handler->failures().empty(); })) << log.dump();
    const ConnectFailure failure = handler->failures().front();
    EXPECT_EQ(failure.SessionID, "ORLEQ2");
    EXPECT_EQ(toString(failure.Stage), toString(c.stage));
    // The callback says what the log says, and so does the status of every session.
    EXPECT_TRUE(log.contains(failure.Message)) << failure.Message;
    EXPECT_EQ(gw_->GetDetailedStatus().at("ORLEQ2").LastError, failure.Message);
    if (c.lines.size() > 1) {
      EXPECT_TRUE(globMatch(c.lines.back(), "[FIX] " + failure.Hint)) << failure.Hint;
    } else {
      EXPECT_EQ(failure.Hint, "");
    }
    auto messages = log.messages();
    auto first = std::find_if(messages.begin(), messages.end(),
                              [&](const std::string& m) { return globMatch(c.lines[0], m); });
    ASSERT_NE(first, messages.end()) << c.lines[0] << "\n" << log.dump();
    // Nothing comes between the failure and the line that explains it.
    const size_t at = static_cast<size_t>(first - messages.begin());
    for (size_t i = 1; i < c.lines.size(); ++i) {
      ASSERT_LT(at + i, messages.size()) << c.lines[i] << "\n" << log.dump();
      EXPECT_TRUE(globMatch(c.lines[i], messages[at + i])) << c.lines[i] << "\n" << log.dump();
    }
    gw_.reset();
  }
}

}  // namespace
}  // namespace fix::test
