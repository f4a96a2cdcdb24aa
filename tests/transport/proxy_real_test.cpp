// The proxy tunnel through real proxies started by the test: microsocks speaks SOCKS5 with user
// name/password, tinyproxy speaks only HTTP CONNECT with Basic authorization (so the SOCKS5
// attempt on it fails by its deadline). Plain bytes and TLS run through the tunnel to a
// scripted peer (behind a TLS terminator for TLS).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fixgw/gateway.hpp"
#include "test_support.hpp"
#include "transport/proxy_tunnel.hpp"
#include "transport_support.hpp"

namespace fix::test {
namespace {

// Calls the dial function directly, without a gateway, for each row of two tables, then checks the
// captured log and after it either the returned error or bytes sent both ways. The enum picks the
// proxy a row starts; proxy, scripted peer and log capture are new for each row. The dial finishes
// before the test accepts at the peer, which works because a completed connection waits in the
// listening socket's queue. A row that expects an error stops after checking it, as there is no
// tunnel to send through.
enum class Proxy { kMicrosocks, kTinyproxy };

TEST(RealProxy, TunnelsAndRefusals) {
  // Has to precede the rows, because those with TLS read the server certificate and key. The other
  // test uses no TLS and does without it.
  TestPki::instance().ensureCreated();
  struct Case {
    const char* name;
    Proxy proxy;
    bool tls;
    std::string password;
    std::vector<std::string> logged;  // lines expected among the log, '*' for any text
    std::string error;                // empty: the tunnel works
    // Compared only in rows that expect an error. Where it is left out the pattern is empty, so
    // the refused tinyproxy row also demands an error without a hint.
    std::string hint = "";            // the error's, '*' for any text
  };
  const std::string socksDone = "[FIX] SOCKS5 tunnel established to 127.0.0.1:*";
  // The star covers the socket addresses, whose ports differ from run to run. Each tinyproxy row
  // of this test expects this line, because the session keeps the default proxy type, which tries
  // SOCKS5 first.
  const std::string socksTimedOut =
      "[FIX] SOCKS5 failed (socks5 auth selection read failed: read tcp *: i/o timeout), "
      "falling back to HTTP CONNECT";
  const std::string httpDone = "[FIX] HTTP tunnel established through proxy to 127.0.0.1:*";
  const Case cases[] = {
      {"microsocks", Proxy::kMicrosocks, false, "s3cret", {socksDone}, ""},
      {"microsocks, TLS inside", Proxy::kMicrosocks, true, "s3cret", {socksDone}, ""},
      {"tinyproxy",
       Proxy::kTinyproxy,
       false,
       "s3cret",
       {socksTimedOut, "[FIX] Proxy response: HTTP/1.0 200 Connection established*", httpDone},
       ""},
      {"tinyproxy, TLS inside", Proxy::kTinyproxy, true, "s3cret", {socksTimedOut, httpDone}, ""},
      {"microsocks, wrong password",
       Proxy::kMicrosocks,
       false,
       "wrong",
       {"[FIX] SOCKS5 failed (socks5 auth rejected: status 2), falling back to HTTP CONNECT",
        "[FIX] The SOCKS5 proxy refused the user name and password (status 2); check the proxy "
        "user name and password",
        "[FIX] Proxy response: \\x05\\xFF"},
       // microsocks takes the CONNECT text for another SOCKS5 greeting and refuses it.
       "proxy connection failed: \\x05\\xFF",
       "The proxy at 127.0.0.1:* answered the HTTP CONNECT in SOCKS5, so it speaks only SOCKS5; "
       "check the SOCKS5 failure logged before and the proxy user name and password"},
      {"tinyproxy, wrong password",
       Proxy::kTinyproxy,
       false,
       "wrong",
       {socksTimedOut},
       "proxy connection failed: HTTP/1.0 401 Unauthorized*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ScriptedPeer far;
    std::unique_ptr<TlsTerminator> terminator;
    // The tunnel ends at the peer itself in plain rows and at the terminator in TLS rows. Both the
    // session and Tinyproxy are given this number, so it must be final before either is set up.
    int destination = far.port();
    if (c.tls) {
      terminator = std::make_unique<TlsTerminator>(TestPki::instance().serverCert(),
                                                   TestPki::instance().key(), far.port());
      destination = terminator->port();
    }
    std::unique_ptr<LocalServer> proxy;
    if (c.proxy == Proxy::kMicrosocks) {
      proxy = std::make_unique<Microsocks>("fixuser", "s3cret");
    } else {
      proxy = std::make_unique<Tinyproxy>("fixuser", "s3cret", destination);
    }

    DialTarget session;
    session.host = "127.0.0.1";
    session.port = destination;
    session.proxyHost = "127.0.0.1";
    session.proxyPort = proxy->port();
    session.proxyUsername = "fixuser";
    session.proxyPassword = c.password;
    Timings timings = fastTimings();
    // Each tinyproxy row waits out this deadline before falling back. It also limits the exchange
    // with microsocks, so too small a value would turn those rows into fall-backs as well.
    timings.socks5Exchange = 300ms;

    auto result = dialViaHTTPProxy(session, timings);
    auto messages = log.messages();
    // Each line has to occur somewhere in the log; order and additional lines are not checked.
    for (const std::string& line : c.logged) {
      EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                              [&](const std::string& m) { return globMatch(line, m); }))
          << "missing: " << line << "\n"
          << log.dump();
    }
    if (!c.error.empty()) {
      ASSERT_TRUE(result.err);
      EXPECT_TRUE(globMatch(c.error, result.err.message())) << result.err.message();
      EXPECT_TRUE(globMatch(c.hint, result.err.hint())) << result.err.hint();
      continue;
    }
    ASSERT_FALSE(result.err) << result.err.message() << "\n" << log.dump();
    // The bytes below must go through the outermost layer: the tunnel itself, or the TLS stream
    // laid over it. Writing to the bare tunnel in a TLS row would hand plain text to the
    // terminator.
    StreamPtr stream = result.value.get();
    if (c.tls) {
      // The server name is the FIX host, as for a direct connection.
      auto tls = upgradeToTls(result.value, session.host, 5s);
      ASSERT_FALSE(tls.err) << tls.err.message();
      stream = tls.value;
    }
    // In a TLS row this connection comes from the terminator, so the peer reads plain text in both
    // kinds of row. The 23 and 8 below are the lengths of the two texts and must change with them.
    auto conn = far.accept(5s);
    ASSERT_TRUE(conn);
    ASSERT_FALSE(stream->write("hello through the proxy", deadlineIn(2s)).err);
    EXPECT_EQ(conn->readBytes(23), "hello through the proxy");
    ASSERT_TRUE(conn->send("and back"));
    EXPECT_EQ(readExactly(*stream, 8), "and back");
  }
}

// A proxy type of its own, and a destination the proxy resolves by name. microsocks dials only
// the first address its resolver gives, ::1 or 127.0.0.1 as /etc/hosts has it, so the peer
// listens on every address of the name.
TEST(RealProxy, ProxyTypesAndHostNames) {
  struct Case {
    const char* name;
    Proxy proxy;
    std::string type;
    std::string host;
    std::vector<std::string> logged;     // lines expected among the log, '*' for any text
    std::vector<std::string> notLogged;  // lines that must not be there
    std::string error;                   // empty: the tunnel works
  };
  const Case cases[] = {
      {"microsocks, host name",
       Proxy::kMicrosocks,
       "auto",
       "localhost",
       {"[FIX] SOCKS5 tunnel established to localhost:*"},
       {"*HTTP CONNECT*"},
       ""},
      {"microsocks, socks5 only",
       Proxy::kMicrosocks,
       "socks5",
       "127.0.0.1",
       {"[FIX] SOCKS5 tunnel established to 127.0.0.1:*"},
       {},
       ""},
      {"tinyproxy, socks5 only",
       Proxy::kTinyproxy,
       "socks5",
       "127.0.0.1",
       {"[FIX] Attempting SOCKS5 handshake to tunnel to 127.0.0.1:*"},
       {"*HTTP CONNECT*"},
       "socks5 auth selection read failed: read tcp *: i/o timeout"},
      {"tinyproxy, http only",
       Proxy::kTinyproxy,
       "http",
       "localhost",
       {"[FIX] HTTP tunnel established through proxy to localhost:*"},
       {"*SOCKS5*"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    ScriptedPeer far(c.host);
    std::unique_ptr<LocalServer> proxy;
    if (c.proxy == Proxy::kMicrosocks) {
      proxy = std::make_unique<Microsocks>("fixuser", "s3cret");
    } else {
      proxy = std::make_unique<Tinyproxy>("fixuser", "s3cret", far.port());
    }
    DialTarget session;
    session.host = c.host;
    session.port = far.port();
    session.proxyHost = "127.0.0.1";
    session.proxyPort = proxy->port();
    session.proxyUsername = "fixuser";
    session.proxyPassword = "s3cret";
    session.proxyType = c.type;
    Timings timings = fastTimings();
    timings.socks5Exchange = 300ms;

    auto result = dialViaHTTPProxy(session, timings);
    auto messages = log.messages();
    auto loggedLike = [&](const std::string& pattern) {
      return std::any_of(messages.begin(), messages.end(),
                         [&](const std::string& m) { return globMatch(pattern, m); });
    };
    for (const std::string& line : c.logged) EXPECT_TRUE(loggedLike(line)) << line << log.dump();
    for (const std::string& line : c.notLogged) {
      EXPECT_FALSE(loggedLike(line)) << line << log.dump();
    }
    if (!c.error.empty()) {
      ASSERT_TRUE(result.err);
      EXPECT_TRUE(globMatch(c.error, result.err.message())) << result.err.message();
      continue;
    }
    ASSERT_FALSE(result.err) << result.err.message() << "\n" << log.dump();
    auto conn = far.accept(5s);
    ASSERT_TRUE(conn);
    ASSERT_FALSE(result.value->write("hello by name", deadlineIn(2s)).err);
    EXPECT_EQ(conn->readBytes(13), "hello by name");
    ASSERT_TRUE(conn->send("back"));
    EXPECT_EQ(readExactly(*result.value.get(), 4), "back");
  }
}

}  // namespace
}  // namespace fix::test
