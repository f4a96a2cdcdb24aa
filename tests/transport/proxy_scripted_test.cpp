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

#include "gateway.hpp"
#include "proxy_tunnel.hpp"
#include "test_support.hpp"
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
    session_.Host = "127.0.0.1";
    session_.Port = 50000;
    session_.ProxyHost = "127.0.0.1";
    session_.ProxyPort = proxy_.port();
    session_.ProxyUsername = "fixuser";
    session_.ProxyPassword = "s3cret";
  }

  std::future<Result<TcpStreamPtr>> dial() {
    return std::async(std::launch::async, [this] { return dialViaHTTPProxy(session_, timings_); });
  }
  std::string target() const { return fmt::format("{}:{}", session_.Host, session_.Port); }
  std::string proxyAddr() const { return fmt::format("127.0.0.1:{}", proxy_.port()); }

  // Plays a SOCKS5 proxy that accepts our method and credentials, up to the connect request.
  void authenticate(PeerConnection& c) {
    ASSERT_EQ(c.readBytes(3), kGreeting);
    ASSERT_TRUE(c.send(kMethodAccepted));
    ASSERT_EQ(c.readBytes(authRequest(session_.ProxyUsername, session_.ProxyPassword).size()),
              authRequest(session_.ProxyUsername, session_.ProxyPassword));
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
  LPSession session_;
  ScriptedPeer proxy_;
};

// A logged line as LogCapture::messages() shows it: without the line feed that ends it.
std::string logged(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    session_.Host = c.host;
    session_.ProxyUsername = c.user;
    session_.ProxyPassword = c.password;
    auto tunnel = dial();
    auto conn = proxy_.accept();
    ASSERT_TRUE(conn);
    authenticate(*conn);
    EXPECT_EQ(conn->readBytes(10), c.connectRequest);
    ASSERT_TRUE(conn->send(c.connectReply));
    auto result = tunnel.get();
    ASSERT_FALSE(result.err) << result.err.message();
    expectTunnel(*result.value, *conn, c.leftover);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "[FIX] Connecting to proxy " + proxyAddr(),
                                  "[FIX] Attempting SOCKS5 handshake to tunnel to " + target(),
                                  "[FIX] SOCKS5 tunnel established to " + target(),
                              }));
  }
}

// Every way the SOCKS5 attempt can fail ends that connection and moves on to HTTP CONNECT on a
// new one, which here succeeds.
TEST_F(ScriptedProxy, Socks5FailuresFallBackToHttpConnect) {
  struct Case {
    const char* name;
    std::function<void(ScriptedProxy&, PeerConnection&)> play;  // the first connection
    std::string error;  // the SOCKS5 error; '*' stands for any text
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
  auto authenticated = [](ScriptedProxy& t, PeerConnection& c) { t.authenticate(c); };
  auto nothingSent = [](ScriptedProxy&, PeerConnection& c) {
    ASSERT_TRUE(c.waitClosed(3s));
    EXPECT_EQ(c.readBytes(1, 0ms), "");
  };
  const Case cases[] = {
      {"method 00 (no authentication)", afterGreeting(bytes({0x05, 0x00})),
       "socks5 auth method not supported: [5 0]"},
      {"method FF (no acceptable method)", afterGreeting(bytes({0x05, 0xFF})),
       "socks5 auth method not supported: [5 255]"},
      {"only one byte of the selection", afterGreeting(bytes({0x05})),
       "socks5 auth method not supported: [5 0]"},
      {"an HTTP proxy's answer", afterGreeting("HTTP/1.1 400 Bad Request\r\n\r\n"),
       "socks5 auth method not supported: [72 84]"},
      {"silence after the greeting", afterGreeting(""),
       "socks5 auth selection read failed: read tcp 127.0.0.1:*->" + proxyAddr() + ": i/o timeout"},
      {"close after the greeting", closeAfter(3, 1), "socks5 auth selection read failed: EOF"},
      {"close after authentication request",
       [](ScriptedProxy& t, PeerConnection& c) {
         ASSERT_EQ(c.readBytes(3), kGreeting);
         ASSERT_TRUE(c.send(kMethodAccepted));
         c.readBytes(authRequest(t.session_.ProxyUsername, t.session_.ProxyPassword).size());
         c.close();
       },
       "socks5 auth response failed: EOF"},
      {"authentication status 1",
       [](ScriptedProxy& t, PeerConnection& c) {
         ASSERT_EQ(c.readBytes(3), kGreeting);
         ASSERT_TRUE(c.send(kMethodAccepted));
         c.readBytes(authRequest(t.session_.ProxyUsername, t.session_.ProxyPassword).size());
         ASSERT_TRUE(c.send(bytes({0x01, 0x01})));
       },
       "socks5 auth rejected: status 1"},
      {"close after connect request", closeAfter(10, 3), "socks5 connect response failed: EOF"},
      {"connect reply code 5", afterAuth(bytes({0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0})),
       "socks5 connect rejected: status 5"},
      {"host name as destination", authenticated, "invalid IPv4 address: fix.example.com",
       "fix.example.com"},
      {"IPv6 destination", authenticated, "invalid IPv4 address: ::1", "::1"},
      {"user name too long", nothingSent, "socks5 username too long: 300 bytes (at most 255)",
       "127.0.0.1", std::string(300, 'u')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    session_.Host = c.host;
    session_.ProxyUsername = c.user;
    auto tunnel = dial();
    auto first = proxy_.accept();
    ASSERT_TRUE(first);
    c.play(*this, *first);
    EXPECT_TRUE(first->waitClosed(3s)) << "the SOCKS5 connection is closed before the fall-back";

    auto second = proxy_.accept();
    ASSERT_TRUE(second);
    std::string expected = connectText(fmt::format("{}:50000", c.host),
                                       base64Encode(c.user + ":" + session_.ProxyPassword));
    EXPECT_EQ(second->readBytes(expected.size()), expected);
    ASSERT_TRUE(second->send(kEstablished));
    auto result = tunnel.get();
    ASSERT_FALSE(result.err) << result.err.message();
    expectTunnel(*result.value, *second);

    auto messages = log.messages();
    ASSERT_EQ(messages.size(), 6u) << log.dump();
    EXPECT_EQ(messages[0], "[FIX] Connecting to proxy " + proxyAddr());
    EXPECT_EQ(messages[1], "[FIX] Attempting SOCKS5 handshake to tunnel to " + c.host + ":50000");
    EXPECT_TRUE(globMatch("[FIX] SOCKS5 failed (" + c.error + "), falling back to HTTP CONNECT",
                          messages[2]))
        << messages[2];
    EXPECT_EQ(messages[3], "[FIX] Sending HTTP CONNECT request to tunnel to " + c.host + ":50000");
    EXPECT_EQ(messages[4], logged("[FIX] Proxy response: " + kEstablished));
    EXPECT_EQ(messages[5], "[FIX] HTTP tunnel established through proxy to " + c.host + ":50000");
  }
}

// The HTTP CONNECT step, reached after the proxy refuses SOCKS5 with method FF.
TEST_F(ScriptedProxy, HttpConnectResponses) {
  struct Case {
    const char* name;
    std::string response;  // empty: none (see closeInstead)
    std::string error;     // empty: the tunnel is established; '*' stands for any text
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
      {"empty credentials still authorize", kEstablished, "", false, "", ""},
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       "proxy connection failed: HTTP/1.1 407 Proxy Authentication Required\r\n"
       "Proxy-Authenticate: Basic\r\n\r\n"},
      {"shorter than 12 bytes", "HTTP/1.1 20", "proxy connection failed: HTTP/1.1 20"},
      {"closed without an answer", "", "failed to read proxy response: EOF", true},
      {"silent", "", "failed to read proxy response: read tcp 127.0.0.1:*->*: i/o timeout"},
      {"response filling the whole read", padded + "TAIL", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    session_.ProxyUsername = c.user;
    session_.ProxyPassword = c.password;
    auto tunnel = dial();
    auto first = proxy_.accept();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->readBytes(3), kGreeting);
    ASSERT_TRUE(first->send(bytes({0x05, 0xFF})));
    auto second = proxy_.accept();
    ASSERT_TRUE(second);
    std::string expected = connectText(target(), base64Encode(c.user + ":" + c.password));
    EXPECT_EQ(second->readBytes(expected.size()), expected);
    if (c.closeInstead) second->close();
    if (!c.response.empty()) {
      ASSERT_TRUE(second->send(c.response));
    }

    auto result = tunnel.get();
    if (!c.error.empty()) {
      ASSERT_TRUE(result.err);
      EXPECT_TRUE(globMatch(c.error, result.err.message())) << result.err.message();
      if (!c.closeInstead) {
        EXPECT_TRUE(second->waitClosed(3s)) << "a failed tunnel is closed";
      }
      EXPECT_FALSE(log.contains("HTTP tunnel established"));
      continue;
    }
    ASSERT_FALSE(result.err) << result.err.message();
    // Only one read of at most 1024 bytes belongs to the set-up; what follows is tunnel data.
    std::string leftover = c.response.size() > 1024 ? c.response.substr(1024) : "";
    expectTunnel(*result.value, *second, leftover);
    auto messages = log.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        logged("[FIX] Proxy response: " + c.response.substr(0, 100))),
              messages.end())
        << log.dump();
    EXPECT_TRUE(log.contains("[FIX] HTTP tunnel established through proxy to " + target()));
  }
}

TEST_F(ScriptedProxy, ProxyNotListening) {
  LogCapture log;
  ClosedPort closed;
  session_.ProxyPort = closed.port();
  const std::string proxy = fmt::format("127.0.0.1:{}", closed.port());
  auto result = dialViaHTTPProxy(session_, timings_);
  EXPECT_EQ(
      result.err.message(),
      fmt::format("failed to connect to proxy: dial tcp {}: connect: connection refused", proxy));
  EXPECT_EQ(log.messages(), std::vector<std::string>{"[FIX] Connecting to proxy " + proxy});
}

TEST_F(ScriptedProxy, SecondConnectionRefused) {
  LogCapture log;
  auto tunnel = dial();
  auto first = proxy_.accept();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->readBytes(3), kGreeting);
  proxy_.close();  // the accepted connection lives on; a new one is refused
  ASSERT_TRUE(first->send(bytes({0x05, 0xFF})));
  auto result = tunnel.get();
  EXPECT_EQ(result.err.message(),
            fmt::format("failed to reconnect to proxy: dial tcp {}: connect: connection refused",
                        proxyAddr()));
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
  EXPECT_TRUE(
      globMatch("failed to read proxy response: read tcp *: i/o timeout", result.err.message()))
      << result.err.message();
  EXPECT_GE(took, timings_.socks5Exchange + timings_.httpConnectStep);
  EXPECT_TRUE(first->waitClosed(1s));
  EXPECT_TRUE(second->waitClosed(1s));
  EXPECT_TRUE(log.contains("[FIX] SOCKS5 failed (socks5 auth selection read failed: read tcp "));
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
