// Credentials never leave the wire: whatever the path a connection takes (direct, SOCKS5, HTTP
// CONNECT, a proxy that refuses, a proxy that is not there, a provider that refuses the logon),
// neither the Logon password (554) nor the proxy password shows up in a log line, in any file of
// the store directory, or in the status snapshot's JSON; nor does a piece of the proxy
// credentials that a read cut short. The tests also check that the secrets
// were really sent where they belong, so that an absence cannot come from never using them.
#include <filesystem>
#include <optional>

#include "fault_support.hpp"
#include "transport/proxy_tunnel.hpp"

namespace fix::test {
namespace {

constexpr std::string_view kLogonPassword = "L0gon-Secret=|42";
constexpr std::string_view kOtherLogonPassword = "Other-Logon-Secret";
constexpr std::string_view kProxyUser = "proxy-user";
constexpr std::string_view kProxyPassword = "Pr0xy:Secret";

class Secrets : public FaultSession {
 protected:
  ScriptedPeer proxy;
  ClosedPort noProxy;
  std::string logonPassword{kLogonPassword};

  std::map<std::string, std::string> env(bool useProxy, int proxyPort) {
    return {
        {"ORLEQ2_PASSWORD", logonPassword},
        {"ORLEQ1_PASSWORD", std::string(kOtherLogonPassword)},
        {"ORLEQ2_USERNAME", "md-user"},
        {"ORLEQ_PROXY_USERNAME", std::string(kProxyUser)},
        {"ORLEQ_PROXY_PASSWORD", std::string(kProxyPassword)},
        {"ORLEQ_USE_PROXY", useProxy ? "true" : "false"},
        {"ORLEQ_PROXY_HOST", "127.0.0.1"},
        {"ORLEQ_PROXY_PORT", std::to_string(proxyPort)},
    };
  }

  // Every form in which a secret could leak: as configured, each piece of a password that an
  // SOH cuts into fields, and the proxy's Basic credentials (last).
  std::vector<std::string> secretForms() {
    std::vector<std::string> forms = {logonPassword, std::string(kOtherLogonPassword),
                                      std::string(kProxyPassword)};
    for (size_t from = 0, soh; (soh = logonPassword.find(SOH, from)) != std::string::npos;
         from = soh + 1) {
      forms.push_back(logonPassword.substr(from, soh - from));
      forms.push_back(logonPassword.substr(soh + 1));
    }
    forms.push_back(base64Encode(std::string(kProxyUser) + ":" + std::string(kProxyPassword)));
    return forms;
  }

  void expectNoSecretAnywhere() {
    const std::string logs = log.dump();
    std::string files;
    for (auto& entry : std::filesystem::directory_iterator(dir.path()))
      if (entry.is_regular_file()) files += readFile(entry.path().string());
    std::string status;
    for (auto& [id, info] : gw->GetDetailedStatus()) {
      nlohmann::ordered_json j = info;
      status += j.dump();
    }
    for (const std::string& secret : secretForms()) {
      EXPECT_EQ(logs.find(secret), std::string::npos) << secret << " in the log:\n" << logs;
      EXPECT_EQ(files.find(secret), std::string::npos) << secret << " in the store";
      EXPECT_EQ(status.find(secret), std::string::npos) << secret << " in the status JSON";
    }
    // Pieces of four characters: shorter ones of these values turn up in ordinary lines by
    // chance. The tunnel's own tests check every cut with shorter pieces.
    for (const std::string& secret : {std::string(kProxyPassword), secretForms().back()}) {
      for (size_t i = 0; i + 4 <= secret.size(); ++i) {
        const std::string piece = secret.substr(i, 4);
        EXPECT_EQ(logs.find(piece), std::string::npos) << piece << " in the log:\n" << logs;
        EXPECT_EQ(status.find(piece), std::string::npos) << piece << " in the status JSON";
      }
    }
  }

  // The FIX side of a tunnel or a direct connection: the Logon must carry the password.
  void logonOver(PeerConnection& c, std::string_view answerType) {
    auto logonMsg = c.readMessage();
    ASSERT_TRUE(logonMsg) << log.dump();
    EXPECT_NE(logonMsg->find("\x01"
                             "554=" +
                             logonPassword + "\x01"),
              std::string::npos);
    c.send(fromPeer(answerType, answerType == "A" ? "98=0|108=30|" : "58=bad password|"));
  }

  void socks5Handshake(PeerConnection& c, bool acceptMethod, bool acceptPassword = true) {
    ASSERT_EQ(c.readBytes(3), std::string("\x05\x01\x02", 3));
    c.send(acceptMethod ? std::string("\x05\x02", 2) : std::string("\x05\xff", 2));
    if (!acceptMethod) return;
    std::string auth = c.readBytes(2 + kProxyUser.size() + 1 + kProxyPassword.size());
    EXPECT_NE(auth.find(kProxyPassword), std::string::npos);
    c.send(std::string(acceptPassword ? "\x01\x00" : "\x01\x01", 2));
    if (!acceptPassword) return;
    ASSERT_EQ(c.readBytes(10).size(), 10u);
    c.send(std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
  }

  // Reads an HTTP CONNECT request through its empty line; its credentials must be there. An
  // echoing proxy sends the request back after its answer, and the password in plain text too.
  // Given `cutAfter`, the answer is padded so that the gateway's read of 1024 bytes ends that
  // many characters into the echoed Basic credentials.
  void httpConnect(PeerConnection& c, std::string_view response, bool echo = false,
                   std::optional<size_t> cutAfter = {}) {
    std::string request;
    while (!request.ends_with("\r\n\r\n")) {
      std::string b = c.readBytes(1);
      ASSERT_EQ(b.size(), 1u) << request;
      request += b;
    }
    const size_t credentialsAt = request.find(secretForms().back());
    ASSERT_NE(credentialsAt, std::string::npos) << request;
    std::string answer(response);
    if (cutAfter) {
      const size_t fixed = answer.size() + std::string_view("X-Pad: \r\n\r\n").size();
      answer += "X-Pad: " + std::string(1024 - *cutAfter - credentialsAt - fixed, '.') + "\r\n\r\n";
    }
    c.send(echo ? answer + request + std::string(kProxyPassword) : answer);
  }

  enum class FarSide {
    kLogon,
    kLogonRefused,
    kSocks5,
    kHttpConnect,
    kHttpRefused,
    kHttpEchoed,
    kHttpEchoedCut,
    kSocksOnly,
    kNothing
  };

  // Plays the provider and the proxy after Connect, up to the end of the connection.
  void play(FarSide side) {
    std::unique_ptr<PeerConnection> c;
    switch (side) {
      case FarSide::kLogon:
      case FarSide::kLogonRefused:
        c = peer.accept();
        ASSERT_NE(c, nullptr);
        break;
      case FarSide::kSocks5:
        c = proxy.accept();
        ASSERT_NE(c, nullptr);
        ASSERT_NO_FATAL_FAILURE(socks5Handshake(*c, true));
        break;
      case FarSide::kHttpConnect:
      case FarSide::kHttpRefused:
      case FarSide::kHttpEchoed:
      case FarSide::kHttpEchoedCut:
      case FarSide::kSocksOnly: {
        auto first = proxy.accept();
        ASSERT_NE(first, nullptr);
        ASSERT_NO_FATAL_FAILURE(
            socks5Handshake(*first, side == FarSide::kSocksOnly, side != FarSide::kSocksOnly));
        c = proxy.accept();
        ASSERT_NE(c, nullptr);
        if (side == FarSide::kSocksOnly) {
          httpConnect(*c, std::string("\x05\xff", 2));
          return;
        }
        if (side == FarSide::kHttpEchoedCut) {
          // 19 of the 32 characters of the Basic credentials come with the read.
          httpConnect(*c, "HTTP/1.1 407 Proxy Authentication Required\r\n", true, 19);
          return;
        }
        if (side == FarSide::kHttpRefused) {
          httpConnect(*c,
                      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
                      "realm=\"fix\"\r\nContent-Length: 0\r\n\r\n");
          return;
        }
        if (side == FarSide::kHttpEchoed) {
          httpConnect(*c, "HTTP/1.1 400 Bad Request\r\n\r\n", true);
          return;
        }
        ASSERT_NO_FATAL_FAILURE(httpConnect(*c, "HTTP/1.1 200 Connection established\r\n\r\n"));
        break;
      }
      case FarSide::kNothing:
        return;
    }
    ASSERT_NO_FATAL_FAILURE(logonOver(*c, side == FarSide::kLogonRefused ? "5" : "A"));
    if (side == FarSide::kLogonRefused) return;
    ASSERT_TRUE(waitStatus("LOGGED_IN")) << log.dump();
    ASSERT_FALSE(gw->Disconnect("ORLEQ2"));
  }
};

TEST_F(Secrets, NeverInLogsStoreOrStatus) {
  struct Case {
    const char* path;
    bool useProxy;
    FarSide side;
    const char* outcome;  // a log line that shows how it ended
  };
  const Case cases[] = {
      {"direct, logged in", false, FarSide::kLogon, "[FIX] Logged in to"},
      {"direct, logon refused", false, FarSide::kLogonRefused, "[FIX] Logon failed for"},
      {"SOCKS5 tunnel", true, FarSide::kSocks5, "[FIX] SOCKS5 tunnel established"},
      {"HTTP CONNECT after SOCKS5 refused", true, FarSide::kHttpConnect,
       "[FIX] HTTP tunnel established"},
      {"HTTP CONNECT refused by the proxy", true, FarSide::kHttpRefused,
       "proxy connection failed: HTTP/1.1 407"},
      {"HTTP CONNECT request echoed by the proxy", true, FarSide::kHttpEchoed,
       "proxy connection failed: HTTP/1.1 400"},
      {"echoed request cut by the read inside the credentials", true, FarSide::kHttpEchoedCut,
       "proxy connection failed: HTTP/1.1 407"},
      {"SOCKS5-only proxy that refuses the password", true, FarSide::kSocksOnly,
       "so it speaks only SOCKS5; check the SOCKS5 failure logged before"},
      {"proxy not there", true, FarSide::kNothing, "failed to connect to proxy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    start(env(c.useProxy, c.side == FarSide::kNothing ? noProxy.port() : proxy.port()));
    ASSERT_FALSE(gw->Connect("ORLEQ2"));
    play(c.side);
    ASSERT_TRUE(log.waitFor(c.outcome)) << log.dump();
    ASSERT_TRUE(waitStatus("DISCONNECTED")) << log.dump();
    expectNoSecretAnywhere();
  }
  // The Logon went to the journal, without its password.
  EXPECT_NE(readFile(dir.file("ORLEQ2.msgs")).find("^A35=A^A"), std::string::npos);
}

// Passwords that look like something else: the journal's own notation for the separator, a
// very long one, non-ASCII text, and the field separator itself. An SOH would cut field 554
// short on the wire and leave the rest as a field of its own (in the journal too), so such a
// password is refused before anything is sent.
TEST_F(Secrets, OddLogonPasswordsNeverLeak) {
  struct Case {
    std::string password;
    bool refused;
  };
  const Case cases[] = {
      {"caret^Anotation-secret", false},
      {std::string(300, 'L'), false},
      {"p\xC3\xA4ssw\xC3\xB6rd-secret", false},
      {std::string("cut-by-a\x01separator-secret"), true},
      {std::string("fake-head\x01"
                   "58=looks-like-text-secret"),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(bars(c.password));
    logonPassword = c.password;
    const size_t refusals = log.count("invalid password: contains the SOH field separator");
    start(env(false, proxy.port()));
    const int64_t sent = info().OutSeqNum;
    ASSERT_FALSE(gw->Connect("ORLEQ2"));
    if (c.refused) {
      auto far = peer.accept();
      ASSERT_NE(far, nullptr);
      EXPECT_TRUE(far->waitClosed());
      EXPECT_TRUE(log.waitFor(
          "[FIX] Logon failed for ORLEQ Market Data Feed: invalid password: contains the SOH "
          "field separator",
          5s, refusals + 1));
      EXPECT_EQ(info().OutSeqNum, sent) << "nothing was sent";
    } else {
      play(FarSide::kLogon);
    }
    ASSERT_TRUE(waitStatus("DISCONNECTED")) << log.dump();
    expectNoSecretAnywhere();
  }
}

}  // namespace
}  // namespace fix::test
