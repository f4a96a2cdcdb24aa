// The proxy tunnel against a scripted proxy, for the exact bytes on the wire and for answers a
// real proxy will not give on demand; and Base64.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <initializer_list>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fixgw/gateway.hpp"
#include "test_support.hpp"
#include "transport/proxy_tunnel.hpp"
#include "transport_support.hpp"

namespace fix::test {
namespace {

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

const std::string kGreeting = bytes({0x05, 0x01, 0x02});
const std::string kMethodAccepted = bytes({0x05, 0x02});
const std::string kAuthOk = bytes({0x01, 0x00});
const std::string kConnectOk = bytes({0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0});
const std::string kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
const std::string kSocksRefusal = bytes({0x05, 0xFF});  // no acceptable method

std::string authRequest(const std::string& user, const std::string& password) {
  return bytes({0x01, static_cast<int>(user.size())}) + user +
         bytes({static_cast<int>(password.size())}) + password;
}

std::string connectText(const std::string& target, const std::string& credentials) {
  return fmt::format(
      "CONNECT {0} HTTP/1.1\r\nHost: {0}\r\nProxy-Authorization: Basic {1}\r\n"
      "User-Agent: ZOLT-FIX-Gateway/1.0\r\n\r\n",
      target, credentials);
}

// A scripted proxy on a free port and a session that tunnels through it to 127.0.0.1:50000
// (a port whose high byte has its top bit set, so that it must be sent unsigned).
class ScriptedProxy : public ::testing::Test {
 public:  // the scripts of the tables below play the proxy through it
  ScriptedProxy() {
    timings_.socks5Exchange = 300ms;
    timings_.httpConnectStep = 300ms;
    session_.host = "127.0.0.1";
    session_.port = 50000;
    session_.proxyHost = "127.0.0.1";
    session_.proxyPort = proxy_.port();
    session_.proxyUsername = "fixuser";
    session_.proxyPassword = "s3cret";
  }

  std::future<Result<TcpStreamPtr>> dial() {
    return std::async(std::launch::async, [this] { return dialViaHTTPProxy(session_, timings_); });
  }
  std::string target() const { return fmt::format("{}:{}", session_.host, session_.port); }
  std::string proxyAddr() const { return fmt::format("127.0.0.1:{}", proxy_.port()); }

  // Plays a SOCKS5 proxy that accepts our method and credentials, up to the connect request.
  void authenticate(PeerConnection& c) {
    ASSERT_EQ(c.readBytes(3), kGreeting);
    ASSERT_TRUE(c.send(kMethodAccepted));
    ASSERT_EQ(c.readBytes(authRequest(session_.proxyUsername, session_.proxyPassword).size()),
              authRequest(session_.proxyUsername, session_.proxyPassword));
    ASSERT_TRUE(c.send(kAuthOk));
  }

  // Bytes flow both ways between the returned stream and the far end of the tunnel.
  static void expectTunnel(Stream& stream, PeerConnection& far, const std::string& leftover = "") {
    ASSERT_TRUE(far.send("from the far end"));
    EXPECT_EQ(readExactly(stream, leftover.size() + 16), leftover + "from the far end");
    ASSERT_FALSE(stream.write("to the far end", deadlineIn(2s)).err);
    EXPECT_EQ(far.readBytes(14), "to the far end");
  }

  Timings timings_ = fastTimings();
  DialTarget session_;
  ScriptedPeer proxy_;
};

// A proxy's text whose only control bytes are CR and LF, as a log line or an error shows it.
std::string shownCrLf(std::string_view text) {
  std::string out;
  for (char b : text) {
    if (b == '\r') {
      out += "\\r";
    } else if (b == '\n') {
      out += "\\n";
    } else {
      out += b;
    }
  }
  return out;
}

TEST_F(ScriptedProxy, Socks5SendsExactBytesAndTunnels) {
  struct Case {
    const char* name;
    std::string host;
    std::string user;
    std::string password;
    std::string connectRequest;
    std::string connectReply;
    std::string leftover;  // reply bytes beyond the 10 that the exchange reads
  };
  const std::string ipv6Bound =
      bytes({0x05, 0x00, 0x00, 0x04}) + std::string(15, '\0') + bytes({0x01, 0x04, 0x38});
  const Case cases[] = {
      {"IPv4 destination", "127.0.0.1", "fixuser", "s3cret",
       bytes({0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0xC3, 0x50}), kConnectOk, ""},
      {"IPv4-mapped IPv6 destination", "::ffff:10.1.2.3", "fixuser", "s3cret",
       bytes({0x05, 0x01, 0x00, 0x01, 10, 1, 2, 3, 0xC3, 0x50}), kConnectOk, ""},
      {"empty credentials", "127.0.0.1", "", "",
       bytes({0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0xC3, 0x50}), kConnectOk, ""},
      {"credentials of 255 bytes", "127.0.0.1", std::string(255, 'u'), std::string(255, 'p'),
       bytes({0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0xC3, 0x50}), kConnectOk, ""},
      {"bound address longer than 10 bytes", "127.0.0.1", "fixuser", "s3cret",
       bytes({0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0xC3, 0x50}), ipv6Bound, ipv6Bound.substr(10)},
      // Anything but an address goes as a name for the proxy to resolve, after its length.
      {"host name destination", "fix.example.com", "fixuser", "s3cret",
       bytes({0x05, 0x01, 0x00, 0x03, 15}) + "fix.example.com" + bytes({0xC3, 0x50}), kConnectOk,
       ""},
      {"host name of 255 bytes", std::string(255, 'h'), "fixuser", "s3cret",
       bytes({0x05, 0x01, 0x00, 0x03, 255}) + std::string(255, 'h') + bytes({0xC3, 0x50}),
       kConnectOk, ""},
      {"IPv6 destination", "2001:db8::1", "fixuser", "s3cret",
       bytes({0x05, 0x01, 0x00, 0x04, 0x20, 0x01, 0x0D, 0xB8, 0, 0,    0,
              0,    0,    0,    0,    0,    0,    0,    0,    1, 0xC3, 0x50}),
       kConnectOk, ""},
      {"IPv6 destination in brackets", "[::1]", "fixuser", "s3cret",
       bytes({0x05, 0x01, 0x00, 0x04}) + std::string(15, '\0') + bytes({1, 0xC3, 0x50}), kConnectOk,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    session_.host = c.host;
    session_.proxyUsername = c.user;
    session_.proxyPassword = c.password;
    auto tunnel = dial();
    auto conn = proxy_.accept();
    ASSERT_TRUE(conn);
    authenticate(*conn);
    EXPECT_EQ(conn->readBytes(c.connectRequest.size()), c.connectRequest);
    ASSERT_TRUE(conn->send(c.connectReply));
    auto result = tunnel.get();
    ASSERT_FALSE(result.err) << result.err.message();
    expectTunnel(*result.value.get(), *conn, c.leftover);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "[FIX] Connecting to proxy " + proxyAddr(),
                                  "[FIX] Attempting SOCKS5 handshake to tunnel to " + target(),
                                  "[FIX] SOCKS5 tunnel established to " + target(),
                              }));
  }
}

// Every way the SOCKS5 attempt can fail ends that connection and moves on to HTTP CONNECT on a
// new one, which here succeeds. A refusal that the error shows only as numbers is explained on
// the line right after it.
TEST_F(ScriptedProxy, Socks5FailuresFallBackToHttpConnect) {
  struct Case {
    std::string name;
    std::function<void(ScriptedProxy&, PeerConnection&)> play;  // the first connection
    std::string error;  // the SOCKS5 error; '*' stands for any text
    std::string hint;   // the line after it, without "[FIX] "; empty: none
    std::string host = "127.0.0.1";
    std::string user = "fixuser";
  };
  auto afterGreeting = [](std::string answer) {
    return [answer](ScriptedProxy&, PeerConnection& c) {
      ASSERT_EQ(c.readBytes(3), kGreeting);
      if (!answer.empty()) {
        ASSERT_TRUE(c.send(answer));
      }
    };
  };
  auto afterAuth = [](std::string answer) {
    return [answer](ScriptedProxy& t, PeerConnection& c) {
      t.authenticate(c);
      ASSERT_EQ(c.readBytes(10).size(), 10u);
      ASSERT_TRUE(c.send(answer));
    };
  };
  auto closeAfter = [](size_t stepBytes, int steps) {
    return [stepBytes, steps](ScriptedProxy& t, PeerConnection& c) {
      if (steps == 1) {
        ASSERT_EQ(c.readBytes(stepBytes), kGreeting);
      } else {
        t.authenticate(c);
        if (steps == 3) {
          ASSERT_EQ(c.readBytes(stepBytes).size(), stepBytes);
        }
      }
      c.close();
    };
  };
  auto nothingSent = [](ScriptedProxy&, PeerConnection& c) {
    ASSERT_TRUE(c.waitClosed(3s));
    EXPECT_EQ(c.readBytes(1, 0ms), "");
  };
  std::vector<Case> cases = {
      {"method 00 (no authentication)", afterGreeting(bytes({0x05, 0x00})),
       "socks5 auth method not supported: [5 0]",
       "SOCKS5 method reply 0x00 means the proxy wants no authentication, but only user "
       "name/password authentication was offered; check that the proxy is set up for user "
       "name/password authentication"},
      {"method FF (no acceptable method)", afterGreeting(kSocksRefusal),
       "socks5 auth method not supported: [5 255]",
       "SOCKS5 method reply 0xFF means the proxy accepts none of the offered methods (only user "
       "name/password authentication was offered); check that the proxy allows user "
       "name/password authentication"},
      {"method 01 (GSSAPI, not offered)", afterGreeting(bytes({0x05, 0x01})),
       "socks5 auth method not supported: [5 1]",
       "SOCKS5 method reply 0x01 is a method that was not offered (only user name/password "
       "authentication was); check the proxy's authentication settings"},
      // The second byte never came: it is judged as zero, but nothing can be said of it.
      {"only one byte of the selection", afterGreeting(bytes({0x05})),
       "socks5 auth method not supported: [5 0]", ""},
      {"an HTTP proxy's answer", afterGreeting("HTTP/1.1 400 Bad Request\r\n\r\n"),
       "socks5 auth method not supported: [72 84]",
       "The proxy did not answer the SOCKS5 greeting in SOCKS5 (first byte 72, not 5); it may "
       "speak only HTTP; check the proxy host and port"},
      {"silence after the greeting", afterGreeting(""),
       "socks5 auth selection read failed: read tcp 127.0.0.1:*->" + proxyAddr() + ": i/o timeout",
       ""},
      {"close after the greeting", closeAfter(3, 1), "socks5 auth selection read failed: EOF", ""},
      {"close after authentication request",
       [](ScriptedProxy& t, PeerConnection& c) {
         ASSERT_EQ(c.readBytes(3), kGreeting);
         ASSERT_TRUE(c.send(kMethodAccepted));
         c.readBytes(authRequest(t.session_.proxyUsername, t.session_.proxyPassword).size());
         c.close();
       },
       "socks5 auth response failed: EOF", ""},
      {"authentication status 1",
       [](ScriptedProxy& t, PeerConnection& c) {
         ASSERT_EQ(c.readBytes(3), kGreeting);
         ASSERT_TRUE(c.send(kMethodAccepted));
         c.readBytes(authRequest(t.session_.proxyUsername, t.session_.proxyPassword).size());
         ASSERT_TRUE(c.send(bytes({0x01, 0x01})));
       },
       "socks5 auth rejected: status 1",
       "The SOCKS5 proxy refused the user name and password (status 1); check the proxy user "
       "name and password"},
      {"close after connect request", closeAfter(10, 3), "socks5 connect response failed: EOF", ""},
      // HTTP CONNECT carries a name of any length.
      {"host name too long", nothingSent,
       "socks5 destination host name too long: 256 bytes (at most 255)", "", std::string(256, 'h')},
      {"user name too long", nothingSent, "socks5 username too long: 300 bytes (at most 255)", "",
       "127.0.0.1", std::string(300, 'u')},
  };
  // The connect reply codes and what each means.
  const std::pair<int, std::string> replies[] = {
      {1, "SOCKS5 connect reply 1 means a general SOCKS server failure; check the proxy's own log"},
      {2,
       "SOCKS5 connect reply 2 means the connection is not allowed by the proxy's ruleset; check "
       "that the proxy's rules let this user reach 127.0.0.1:50000"},
      {3,
       "SOCKS5 connect reply 3 means the network is unreachable; check the FIX host address and "
       "that the proxy has a route to it"},
      {4,
       "SOCKS5 connect reply 4 means the host is unreachable; check the FIX host address and "
       "that the proxy can reach 127.0.0.1"},
      {5,
       "SOCKS5 connect reply 5 means the destination refused the connection; check that the FIX "
       "endpoint 127.0.0.1:50000 is up and accepts connections from the proxy"},
      {6,
       "SOCKS5 connect reply 6 means the TTL expired on the way to the destination; check that "
       "127.0.0.1:50000 is reachable from the proxy"},
      {7,
       "SOCKS5 connect reply 7 means the proxy does not support the CONNECT command; check that "
       "the proxy allows outgoing TCP connections"},
      {8,
       "SOCKS5 connect reply 8 means the proxy does not support IPv4 destination addresses; "
       "check the proxy's settings"},
      {9, "SOCKS5 connect reply 9 is not a known reply code; check the proxy's own log"},
      {255, "SOCKS5 connect reply 255 is not a known reply code; check the proxy's own log"},
  };
  for (const auto& [code, hint] : replies) {
    cases.push_back({fmt::format("connect reply code {}", code),
                     afterAuth(bytes({0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0})),
                     fmt::format("socks5 connect rejected: status {}", code), hint});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    session_.host = c.host;
    session_.proxyUsername = c.user;
    auto tunnel = dial();
    auto first = proxy_.accept();
    ASSERT_TRUE(first);
    c.play(*this, *first);
    EXPECT_TRUE(first->waitClosed(3s)) << "the SOCKS5 connection is closed before the fall-back";

    auto second = proxy_.accept();
    ASSERT_TRUE(second);
    std::string expected = connectText(fmt::format("{}:50000", c.host),
                                       base64Encode(c.user + ":" + session_.proxyPassword));
    EXPECT_EQ(second->readBytes(expected.size()), expected);
    ASSERT_TRUE(second->send(kEstablished));
    auto result = tunnel.get();
    ASSERT_FALSE(result.err) << result.err.message();
    expectTunnel(*result.value.get(), *second);

    auto messages = log.messages();
    const size_t hinted = c.hint.empty() ? 0 : 1;
    ASSERT_EQ(messages.size(), 6u + hinted) << log.dump();
    EXPECT_EQ(messages[0], "[FIX] Connecting to proxy " + proxyAddr());
    EXPECT_EQ(messages[1], "[FIX] Attempting SOCKS5 handshake to tunnel to " + c.host + ":50000");
    EXPECT_TRUE(globMatch("[FIX] SOCKS5 failed (" + c.error + "), falling back to HTTP CONNECT",
                          messages[2]))
        << messages[2];
    if (hinted) {
      EXPECT_EQ(messages[3], "[FIX] " + c.hint);
    }
    EXPECT_EQ(messages[3 + hinted],
              "[FIX] Sending HTTP CONNECT request to tunnel to " + c.host + ":50000");
    EXPECT_EQ(messages[4 + hinted], "[FIX] Proxy response: " + shownCrLf(kEstablished));
    EXPECT_EQ(messages[5 + hinted],
              "[FIX] HTTP tunnel established through proxy to " + c.host + ":50000");
  }
}

// A proxy type of its own: one protocol on one connection, whose failure is the dial's.
TEST_F(ScriptedProxy, OneProtocolWhenTheTypeSaysSo) {
  struct Case {
    const char* name;
    std::string type;
    std::function<void(ScriptedProxy&, PeerConnection&)> play;
    std::string error;  // empty: the tunnel is established; '*' stands for any text
    std::vector<std::string> logged;
  };
  const std::string attempting = "[FIX] Attempting SOCKS5 handshake to tunnel to 127.0.0.1:50000";
  const Case cases[] = {
      {"socks5, accepted",
       "socks5",
       [](ScriptedProxy& t, PeerConnection& c) {
         t.authenticate(c);
         ASSERT_EQ(c.readBytes(10), bytes({0x05, 0x01, 0x00, 0x01, 127, 0, 0, 1, 0xC3, 0x50}));
         ASSERT_TRUE(c.send(kConnectOk));
       },
       "",
       {attempting, "[FIX] SOCKS5 tunnel established to 127.0.0.1:50000"}},
      {"socks5, connect refused",
       "socks5",
       [](ScriptedProxy& t, PeerConnection& c) {
         t.authenticate(c);
         ASSERT_EQ(c.readBytes(10).size(), 10u);
         ASSERT_TRUE(c.send(bytes({0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0})));
       },
       "socks5 connect rejected: status 5",
       {attempting}},
      {"socks5, an HTTP proxy's answer",
       "socks5",
       [](ScriptedProxy&, PeerConnection& c) {
         ASSERT_EQ(c.readBytes(3), kGreeting);
         ASSERT_TRUE(c.send("HTTP/1.1 400 Bad Request\r\n\r\n"));
       },
       "socks5 auth method not supported: [72 84]",
       {attempting}},
      {"http, accepted",
       "http",
       [](ScriptedProxy& t, PeerConnection& c) {
         const std::string expected = connectText(t.target(), base64Encode("fixuser:s3cret"));
         ASSERT_EQ(c.readBytes(expected.size()), expected);
         ASSERT_TRUE(c.send(kEstablished));
       },
       "",
       {"[FIX] Sending HTTP CONNECT request to tunnel to 127.0.0.1:50000",
        "[FIX] Proxy response: " + shownCrLf(kEstablished),
        "[FIX] HTTP tunnel established through proxy to 127.0.0.1:50000"}},
      {"http, a SOCKS5 proxy's answer",
       "http",
       [](ScriptedProxy& t, PeerConnection& c) {
         const std::string expected = connectText(t.target(), base64Encode("fixuser:s3cret"));
         ASSERT_EQ(c.readBytes(expected.size()), expected);
         ASSERT_TRUE(c.send(kSocksRefusal));
       },
       "proxy connection failed: \\x05\\xFF",
       {"[FIX] Sending HTTP CONNECT request to tunnel to 127.0.0.1:50000",
        "[FIX] Proxy response: \\x05\\xFF"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    session_.proxyType = c.type;
    auto tunnel = dial();
    auto conn = proxy_.accept();
    ASSERT_TRUE(conn);
    c.play(*this, *conn);
    auto result = tunnel.get();
    // One connection only: a second one would already wait to be accepted.
    EXPECT_FALSE(proxy_.accept(0ms)) << "a second connection to the proxy";

    std::vector<std::string> expected = {"[FIX] Connecting to proxy " + proxyAddr()};
    expected.insert(expected.end(), c.logged.begin(), c.logged.end());
    EXPECT_EQ(log.messages(), expected) << log.dump();
    if (!c.error.empty()) {
      ASSERT_TRUE(result.err);
      EXPECT_TRUE(globMatch(c.error, result.err.message())) << result.err.message();
      EXPECT_TRUE(conn->waitClosed(3s)) << "a failed tunnel is closed";
      continue;
    }
    ASSERT_FALSE(result.err) << result.err.message();
    expectTunnel(*result.value.get(), *conn);
  }
}

// Settings SOCKS5 cannot carry, and a proxy type that is not one, are refused before a byte is
// sent: with SOCKS5 alone the proxy sees a connection closed without a word, and no second one.
TEST_F(ScriptedProxy, RefusesWhatCannotBeSentBeforeAnyByte) {
  struct Case {
    const char* name;
    std::string type;
    std::string host;
    std::string error;
    bool connects;  // whether the proxy sees a connection at all
  };
  const Case cases[] = {
      {"host name of 256 bytes", "socks5", std::string(256, 'h'),
       "socks5 destination host name too long: 256 bytes (at most 255)", true},
      {"host name with a NUL", "socks5", std::string("fix\0.example.com", 16),
       "socks5 destination host name contains a NUL byte", true},
      {"empty host name", "socks5", "", "socks5 destination host name is empty", true},
      {"unknown proxy type", "socks4", "127.0.0.1",
       "unknown proxy type \"socks4\" (use auto, socks5 or http)", false},
      {"proxy type in capitals", "SOCKS5", "127.0.0.1",
       "unknown proxy type \"SOCKS5\" (use auto, socks5 or http)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session_.proxyType = c.type;
    session_.host = c.host;
    auto result = dialViaHTTPProxy(session_, timings_);
    ASSERT_TRUE(result.err);
    EXPECT_EQ(result.err.code(), ErrorCode::kConfiguration);
    EXPECT_EQ(result.err.message(), c.error);
    if (c.connects) {
      auto conn = proxy_.accept();
      ASSERT_TRUE(conn);
      EXPECT_TRUE(conn->waitClosed(3s));
      EXPECT_EQ(conn->readBytes(1, 0ms), "");
    }
    EXPECT_FALSE(proxy_.accept(0ms)) << "a connection the refusal should have spared";
  }
}

// The HTTP CONNECT step, reached after the proxy refuses SOCKS5 with method FF. The proxy's
// bytes show escaped, so that an answer stays on the one line that reports it.
TEST_F(ScriptedProxy, HttpConnectResponses) {
  struct Case {
    const char* name;
    std::string response;  // empty: none (see closeInstead)
    std::string error;     // empty: the tunnel is established; '*' stands for any text
    std::string hint = "";
    bool closeInstead = false;
    std::string user = "fixuser";
    std::string password = "s3cret";
  };
  std::string padded = "HTTP/1.1 200 Connection established\r\nX-Pad: ";
  padded += std::string(1024 - padded.size() - 4, 'p') + "\r\n\r\n";
  const Case cases[] = {
      {"HTTP/1.1 200", kEstablished, ""},
      {"HTTP/1.0 200", "HTTP/1.0 200 OK\r\n\r\n", ""},
      {"exactly 12 bytes", "HTTP/1.1 200", ""},
      {"empty credentials still authorize", kEstablished, "", "", false, "", ""},
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       "proxy connection failed: HTTP/1.1 407 Proxy Authentication Required\\r\\n"
       "Proxy-Authenticate: Basic\\r\\n\\r\\n"},
      {"a line of our own forged after CR LF",
       "HTTP/1.1 403 Forbidden\r\n2026/01/01 10:00:00 [FIX] Logged in to "
       "ORLEQ\n\t\x1b[0m\xC3\xA9\xFF",
       "proxy connection failed: HTTP/1.1 403 Forbidden\\r\\n2026/01/01 10:00:00 [FIX] Logged in "
       "to ORLEQ\\n\\t\\x1B[0m\xC3\xA9\\xFF"},
      // A SOCKS5 proxy takes the CONNECT text for a greeting and refuses it.
      {"a SOCKS5 answer", kSocksRefusal, "proxy connection failed: \\x05\\xFF",
       "The proxy at 127.0.0.1:* answered the HTTP CONNECT in SOCKS5, so it speaks only SOCKS5; "
       "check the SOCKS5 failure logged before and the proxy user name and password"},
      {"shorter than 12 bytes", "HTTP/1.1 20", "proxy connection failed: HTTP/1.1 20"},
      {"closed without an answer", "", "failed to read proxy response: EOF", "", true},
      {"silent", "", "failed to read proxy response: read tcp 127.0.0.1:*->*: i/o timeout"},
      {"response filling the whole read", padded + "TAIL", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    session_.proxyUsername = c.user;
    session_.proxyPassword = c.password;
    auto tunnel = dial();
    auto first = proxy_.accept();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->readBytes(3), kGreeting);
    ASSERT_TRUE(first->send(kSocksRefusal));
    auto second = proxy_.accept();
    ASSERT_TRUE(second);
    std::string expected = connectText(target(), base64Encode(c.user + ":" + c.password));
    EXPECT_EQ(second->readBytes(expected.size()), expected);
    if (c.closeInstead) second->close();
    if (!c.response.empty()) {
      ASSERT_TRUE(second->send(c.response));
    }

    auto result = tunnel.get();
    auto messages = log.messages();
    for (const std::string& m : messages) {
      EXPECT_TRUE(std::none_of(m.begin(), m.end(), [](char b) { return b == '\r' || b == '\n'; }))
          << m;
    }
    if (!c.error.empty()) {
      ASSERT_TRUE(result.err);
      EXPECT_TRUE(globMatch(c.error, result.err.message())) << result.err.message();
      EXPECT_TRUE(globMatch(c.hint, result.err.hint())) << result.err.hint();
      if (!c.closeInstead) {
        EXPECT_TRUE(second->waitClosed(3s)) << "a failed tunnel is closed";
      }
      EXPECT_FALSE(log.contains("HTTP tunnel established"));
      if (!c.response.empty()) {
        // The answer as the error shows it is also the logged one: here it is shorter than the
        // logged 100 bytes.
        const std::string shown =
            result.err.message().substr(std::string_view("proxy connection failed: ").size());
        EXPECT_NE(std::find(messages.begin(), messages.end(), "[FIX] Proxy response: " + shown),
                  messages.end())
            << log.dump();
      }
      continue;
    }
    ASSERT_FALSE(result.err) << result.err.message();
    // Only one read of at most 1024 bytes belongs to the set-up; what follows is tunnel data.
    std::string leftover = c.response.size() > 1024 ? c.response.substr(1024) : "";
    expectTunnel(*result.value.get(), *second, leftover);
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "[FIX] Proxy response: " + shownCrLf(c.response.substr(0, 100))),
              messages.end())
        << log.dump();
    EXPECT_TRUE(log.contains("[FIX] HTTP tunnel established through proxy to " + target()));
  }
}

// The first piece of `secret`, `k` characters long, that shows in `text`; empty when none does.
std::string sharedPiece(std::string_view text, std::string_view secret, size_t k) {
  for (size_t i = 0; i + k <= secret.size(); ++i)
    if (text.find(secret.substr(i, k)) != std::string_view::npos)
      return std::string(secret.substr(i, k));
  return "";
}

// A proxy that refuses SOCKS5 and answers the CONNECT with a page that echoes credentials,
// padded so that they are cut at every position: by the single read of 1024 bytes, or by the
// 100 bytes of the logged line. The error shows what was read exactly, with one "<hidden>" for
// whatever part of the credentials came with it, and the logged line its first 100 bytes; so
// not one character of them shows there. On top of that, no line and no error carries a piece
// of three characters of the Base64 token or the password. These credentials share none with
// the rest of the text (a read that stops just before them shows it), while two characters of a
// Base64 text turn up in English words by chance: a shorter bound could not tell a leak from a
// coincidence.
TEST_F(ScriptedProxy, EchoedCredentialsCutAnywhereNeverShow) {
  session_.proxyUsername = "gw-proxy";
  session_.proxyPassword = "Wq~Jz^Kv|Xb{Gf}Yh`Qm";
  const std::string userPassword = session_.proxyUsername + ":" + session_.proxyPassword;
  const std::string token = base64Encode(userPassword);
  const std::string request = connectText(target(), token);
  const size_t tokenAt = request.find(token);
  struct Layout {
    const char* name;
    size_t cutAt;  // 1024: the read; 100: the logged line
    std::string head;
    std::string before;  // after the padding
    std::string secret;
    std::string after;
  };
  const Layout layouts[] = {
      {"echoed request, cut by the read", 1024,
       "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Type: text/plain\r\n",
       "\r\n" + request.substr(0, tokenAt), token, request.substr(tokenAt + token.size())},
      {"decoded credentials, cut by the read", 1024, "HTTP/1.1 400 Bad Request\r\n",
       "\r\nYou sent ", userPassword, "\r\n"},
      {"password alone, cut by the read", 1024, "HTTP/1.1 400 Bad Request\r\n",
       "\r\nYour password ", session_.proxyPassword, " is wrong\r\n"},
      {"echoed header, cut by the logged line", 100, "HTTP/1.1 407 Denied\r\n",
       "Proxy-Authorization: Basic ", token, "\r\n\r\n"},
  };
  for (const Layout& l : layouts) {
    for (size_t cut = 0; cut <= l.secret.size(); ++cut) {
      SCOPED_TRACE(
          fmt::format("{}, {} of {} characters before the cut", l.name, cut, l.secret.size()));
      // The padding puts the first `cut` characters of the secret before the cut.
      const size_t fixed = l.head.size() + std::string_view("X-Pad: \r\n").size() + l.before.size();
      ASSERT_GE(l.cutAt - cut, fixed);
      const std::string before =
          l.head + "X-Pad: " + std::string(l.cutAt - cut - fixed, '.') + "\r\n" + l.before;
      const std::string page = before + l.secret + l.after;
      const size_t read = std::min<size_t>(page.size(), 1024);
      const size_t secretEnd = before.size() + l.secret.size();
      const std::string redacted =
          before + (read > before.size() ? "<hidden>" : "") +
          (read > secretEnd ? page.substr(secretEnd, read - secretEnd) : "");

      LogCapture log;
      auto tunnel = dial();
      auto first = proxy_.accept();
      ASSERT_TRUE(first);
      ASSERT_EQ(first->readBytes(3), kGreeting);
      ASSERT_TRUE(first->send(kSocksRefusal));
      auto second = proxy_.accept();
      ASSERT_TRUE(second);
      ASSERT_EQ(second->readBytes(request.size()), request);
      ASSERT_TRUE(second->send(page));
      auto result = tunnel.get();
      ASSERT_TRUE(result.err);

      EXPECT_EQ(result.err.message(), "proxy connection failed: " + shownCrLf(redacted));
      auto messages = log.messages();
      EXPECT_NE(std::find(messages.begin(), messages.end(),
                          "[FIX] Proxy response: " + shownCrLf(redacted.substr(0, 100))),
                messages.end())
          << log.dump();
      messages.push_back(result.err.message());
      for (const std::string& text : messages) {
        for (const std::string& secret : {token, session_.proxyPassword})
          EXPECT_EQ(sharedPiece(text, secret, 3), "") << text;
      }
    }
  }
}

TEST_F(ScriptedProxy, ProxyNotListening) {
  LogCapture log;
  ClosedPort closed;
  session_.proxyPort = closed.port();
  const std::string proxy = fmt::format("127.0.0.1:{}", closed.port());
  auto result = dialViaHTTPProxy(session_, timings_);
  EXPECT_EQ(result.err.code(), ErrorCode::kRefused) << result.err.message();
  EXPECT_EQ(log.messages(), std::vector<std::string>{"[FIX] Connecting to proxy " + proxy});
}

TEST_F(ScriptedProxy, SecondConnectionRefused) {
  LogCapture log;
  auto tunnel = dial();
  auto first = proxy_.accept();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->readBytes(3), kGreeting);
  proxy_.close();  // the accepted connection lives on; a new one is refused
  ASSERT_TRUE(first->send(kSocksRefusal));
  auto result = tunnel.get();
  EXPECT_EQ(result.err.code(), ErrorCode::kRefused) << result.err.message();
  EXPECT_TRUE(result.err.message().starts_with("failed to reconnect to proxy: "))
      << result.err.message();
  EXPECT_TRUE(first->waitClosed(3s));
  EXPECT_TRUE(log.contains("[FIX] SOCKS5 failed (socks5 auth method not supported: [5 255])"));
  EXPECT_FALSE(log.contains("Sending HTTP CONNECT"));
}

TEST_F(ScriptedProxy, SilentProxyFailsByTheDeadlines) {
  LogCapture log;
  auto start = SteadyClock::now();
  auto tunnel = dial();
  auto first = proxy_.accept();
  ASSERT_TRUE(first);
  auto second = proxy_.accept(5s);
  ASSERT_TRUE(second);
  auto result = tunnel.get();
  auto took = SteadyClock::now() - start;
  EXPECT_EQ(result.err.code(), ErrorCode::kTimeout) << result.err.message();
  EXPECT_TRUE(result.err.message().starts_with("failed to read proxy response: "))
      << result.err.message();
  EXPECT_GE(took, timings_.socks5Exchange + timings_.httpConnectStep);
  EXPECT_TRUE(first->waitClosed(1s));
  EXPECT_TRUE(second->waitClosed(1s));
  EXPECT_TRUE(log.contains("[FIX] SOCKS5 failed (socks5 auth selection read failed: read tcp "));
}

// Directly on the redaction: every cut of every form of the credentials, in the places a proxy
// echoes them, leaves the text before it as it was and one "<hidden>" for the part it took.
TEST(HideProxyCredentials, EveryCutOfEveryForm) {
  const std::string user = "fixuser";
  const std::string password = "s3cret";
  const std::string token = base64Encode(user + ":" + password);
  struct Place {
    const char* name;
    std::string before;
  };
  const Place places[] = {
      {"header line", "HTTP/1.1 407 x\r\n\r\nProxy-Authorization: Basic "},
      {"the other header", "HTTP/1.1 407 x\r\n\r\nAuthorization: Basic "},
      {"header quoted in HTML", "HTTP/1.1 407 x\r\n\r\n<pre>proxy-authorization :\tbasic "},
      {"page text", "HTTP/1.1 400 Bad Request\r\n\r\nYou sent "},
  };
  for (const Place& p : places) {
    for (const std::string& secret : {token, password, user + ":" + password}) {
      for (size_t cut = 0; cut <= secret.size(); ++cut) {
        SCOPED_TRACE(fmt::format("{}: {} of {}", p.name, cut, secret));
        EXPECT_EQ(hideProxyCredentials(p.before + secret.substr(0, cut), user, password),
                  p.before + (cut > 0 ? "<hidden>" : ""));
      }
      // Whole, followed by more of the page.
      SCOPED_TRACE(fmt::format("{}: whole {}", p.name, secret));
      EXPECT_EQ(hideProxyCredentials(p.before + secret + "\r\nUser-Agent: x\r\n", user, password),
                p.before + "<hidden>\r\nUser-Agent: x\r\n");
    }
  }

  struct Case {
    const char* name;
    std::string response;
    std::string shown;
    std::string user = "fixuser";
    std::string password = "s3cret";
  };
  const Case cases[] = {
      {"nothing to hide, control bytes left for the escaping", "HTTP/1.1 407 x\r\n\x05\xFF",
       "HTTP/1.1 407 x\r\n\x05\xFF"},
      {"the header name cut before its value", "HTTP/1.1 407 x\r\nProxy-Author",
       "HTTP/1.1 407 x\r\nProxy-Author"},
      {"an empty value", "HTTP/1.1 407 x\r\nProxy-Authorization:\r\n\r\n",
       "HTTP/1.1 407 x\r\nProxy-Authorization:\r\n\r\n"},
      // Only where the answer ends can a piece be a cut credential.
      {"a value other than ours", "Proxy-Authorization: Basic other\r\nX: Zml4\r\n",
       "Proxy-Authorization: Basic <hidden>\r\nX: Zml4\r\n"},
      {"a scheme other than ours", "Authorization: Bearer abc\r\n", "Authorization: <hidden>\r\n"},
      {"each occurrence", "a s3cret b s3cret c", "a <hidden> b <hidden> c"},
      {"overlapping occurrences", "aaaab", "<hidden>b", "u", "aaa"},
      // Without a password, "user:" tells nothing, and ":" alone must not hide every colon.
      {"empty password", "HTTP/1.1 407 x\r\nServer: fixuser:\r\nX: Zml4dXNlcjo=\r\n",
       "HTTP/1.1 407 x\r\nServer: fixuser:\r\nX: <hidden>\r\n", "fixuser", ""},
      {"empty credentials", "HTTP/1.1 407 x\r\nProxy-Authenticate: Basic\r\n\r\nOg",
       "HTTP/1.1 407 x\r\nProxy-Authenticate: Basic\r\n\r\n<hidden>", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hideProxyCredentials(c.response, c.user, c.password), c.shown);
  }
}

TEST(Base64, EncodesLikeRfc4648) {
  struct Case {
    std::string input;
    std::string encoded;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {":", "Og=="},  // empty user name and password
      {"fixuser:s3cret", "Zml4dXNlcjpzM2NyZXQ="},
      {std::string("\xFB\xEF\xBE\xFF\xFF\xFF\x00", 7), "++++////AA=="},  // '+', '/', NUL
  };
  for (const Case& c : cases) EXPECT_EQ(base64Encode(c.input), c.encoded) << c.input;
}

}  // namespace
}  // namespace fix::test
