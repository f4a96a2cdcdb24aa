// Stream behaviour shared by plain TCP and TLS (through a TLS terminator in front of a scripted
// peer): deadlines, close from another thread, whole writes under concurrency, end of stream,
// and failures when the peer has gone; then what belongs to TCP alone: dialling and tuning.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "test_support.hpp"
#include "transport/stream.hpp"
#include "transport_support.hpp"

namespace fix::test {
namespace {

// Besides a fresh connection of each kind: a TCP stream whose last read came back short, so
// that reads with a deadline a second or more away wait in recv itself on a socket in blocking
// mode; and TLS over a socket that a plain read had left in blocking mode (as a proxy's answer
// read before the upgrade does), which must still honour every deadline.
enum class Transport { kTcp, kTcpWaitingInRecv, kTls, kTlsOverBlockingSocket };

bool isTls(Transport t) {
  return t == Transport::kTls || t == Transport::kTlsOverBlockingSocket;
}

// A connected stream and the far end of its bytes: the scripted peer sees plain bytes in both
// cases (stunnel decrypts in between for TLS).
struct Connection {
  std::unique_ptr<ScriptedPeer> peer = std::make_unique<ScriptedPeer>();
  std::unique_ptr<TlsTerminator> terminator;
  TcpStreamPtr tcp;
  StreamPtr stream;
  std::unique_ptr<PeerConnection> far;
  std::string endpoints() const { return tcp->endpoints(); }
};

Connection open(Transport transport) {
  Connection c;
  int port = c.peer->port();
  if (isTls(transport)) {
    TestPki::instance().ensureCreated();
    c.terminator = std::make_unique<TlsTerminator>(TestPki::instance().serverCert(),
                                                   TestPki::instance().key(), c.peer->port());
    port = c.terminator->port();
  }
  auto dialed = dialTcp("127.0.0.1", port, 2s);
  if (dialed.err) throw std::runtime_error(dialed.err.message());
  c.tcp = dialed.value;
  c.stream = c.tcp;
  if (transport == Transport::kTlsOverBlockingSocket) {
    const int flags = ::fcntl(c.tcp->fd(), F_GETFL);
    if (flags < 0 || ::fcntl(c.tcp->fd(), F_SETFL, flags & ~O_NONBLOCK) != 0)
      throw std::runtime_error("cannot put the socket in blocking mode");
  }
  if (isTls(transport)) {
    auto tls = upgradeToTls(c.tcp, "localhost", 5s);
    if (tls.err) throw std::runtime_error(tls.err.message());
    c.stream = tls.value;
  }
  c.far = c.peer->accept(5s);
  if (!c.far) throw std::runtime_error("no connection reached the scripted peer");
  if (transport == Transport::kTcpWaitingInRecv) {
    // One byte into a larger buffer: a short read.
    char first[16];
    if (!c.far->send("-") || c.stream->read(first, sizeof first, deadlineIn(5s)).bytes != 1)
      throw std::runtime_error("the first byte did not arrive");
  }
  return c;
}

class StreamBehaviour : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override { c_ = open(GetParam()); }
  Connection c_;
};

TEST_P(StreamBehaviour, ReadTimeOutIsToldApartAndTheStreamStaysUsable) {
  char buffer[64];
  auto start = SteadyClock::now();
  IoResult r = c_.stream->read(buffer, sizeof buffer, deadlineIn(100ms));
  EXPECT_GE(SteadyClock::now() - start, 100ms);
  EXPECT_EQ(r.err.code(), ErrorCode::kTimeout);
  EXPECT_EQ(r.bytes, 0u);
  EXPECT_EQ(r.err.message(), fmt::format("read tcp {}: i/o timeout", c_.endpoints()));
  EXPECT_THAT(c_.endpoints(),
              ::testing::MatchesRegex(R"(127\.0\.0\.1:[0-9]+->127\.0\.0\.1:[0-9]+)"));

  ASSERT_TRUE(c_.far->send("after the time-out"));
  EXPECT_EQ(readExactly(*c_.stream, 18), "after the time-out");
  ASSERT_FALSE(c_.stream->write("still writable", deadlineIn(2s)).err);
  EXPECT_EQ(c_.far->readBytes(14), "still writable");
}

TEST_P(StreamBehaviour, CloseFromAnotherThreadWakesABlockedRead) {
  auto reader = std::async(std::launch::async, [&] {
    char buffer[64];
    return c_.stream->read(buffer, sizeof buffer, deadlineIn(10s));
  });
  c_.stream->close();
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  IoResult r = reader.get();
  EXPECT_EQ(r.err.code(), ErrorCode::kClosed);
  EXPECT_EQ(r.err.message(),
            fmt::format("read tcp {}: use of closed network connection", c_.endpoints()));

  c_.stream->close();  // a second close is harmless
  IoResult w = c_.stream->write("late", deadlineIn(1s));
  EXPECT_EQ(w.err.message(),
            fmt::format("write tcp {}: use of closed network connection", c_.endpoints()));
  EXPECT_TRUE(c_.far->waitClosed(5s));
}

// Several writers send many messages, large ones included so that sends go out in pieces, while
// a reader waits on the same stream; the peer checks that each message arrives whole and that
// no writer had to wait for the reader.
TEST_P(StreamBehaviour, ConcurrentWholeWritesNeverInterleave) {
  constexpr int kWriters = 4;
  constexpr int kMessages = 40;
  auto sizeOf = [](int writer, int index) {
    return static_cast<size_t>((writer * 104729 + index * 7919) % 150000 + 1);
  };
  auto message = [&](int writer, int index) {
    std::string m = fmt::format("<{}:{}:{}:", writer, index, sizeOf(writer, index));
    m.append(sizeOf(writer, index), static_cast<char>('a' + writer));
    return m + ">";
  };
  size_t total = 0;
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kMessages; ++i) total += message(w, i).size();

  auto reader = std::async(std::launch::async, [&] {
    char buffer[64];
    return c_.stream->read(buffer, sizeof buffer, deadlineIn(30s));
  });
  // Should an assertion end the test early, the reader must not hold it until its deadline.
  struct CloseOnExit {
    Stream& stream;
    ~CloseOnExit() { stream.close(); }
  } closeOnExit{*c_.stream};
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kMessages; ++i) {
          if (c_.stream->write(message(w, i), deadlineIn(20s)).err) ++failures;
        }
      });
    }
    std::string received = c_.far->readBytes(total, 30s);
    ASSERT_EQ(received.size(), total);
    std::vector<int> next(kWriters, 0);
    size_t pos = 0;
    while (pos < received.size()) {
      int writer = 0;
      int index = 0;
      size_t length = 0;
      int consumed = 0;
      ASSERT_EQ(
          std::sscanf(received.c_str() + pos, "<%d:%d:%zu:%n", &writer, &index, &length, &consumed),
          3)
          << "a message does not start at byte " << pos;
      ASSERT_TRUE(writer >= 0 && writer < kWriters);
      EXPECT_EQ(index, next[writer]++) << "messages of one writer arrive in order";
      std::string_view payload(received.data() + pos + consumed, length);
      ASSERT_EQ(payload.find_first_not_of(static_cast<char>('a' + writer)), std::string::npos)
          << "bytes of another writer inside message " << writer << ":" << index;
      ASSERT_EQ(received[pos + consumed + length], '>');
      pos += static_cast<size_t>(consumed) + length + 1;
    }
  }
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(c_.far->send("done"));
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  IoResult r = reader.get();
  EXPECT_FALSE(r.err) << r.err.message();
}

TEST_P(StreamBehaviour, PeerCloseEndsReadsWithEOFAfterThePendingBytes) {
  ASSERT_TRUE(c_.far->send("last words"));
  c_.far->close();
  EXPECT_EQ(readExactly(*c_.stream, 10), "last words");
  char buffer[64];
  IoResult r = c_.stream->read(buffer, sizeof buffer, deadlineIn(5s));
  EXPECT_EQ(r.err.message(), "EOF");
  EXPECT_EQ(r.err.code(), ErrorCode::kClosed);
}

TEST_P(StreamBehaviour, WriteTimeOutIsToldApart) {
  // The peer reads nothing, so the buffers on the way fill up and the write stalls.
  std::string big(64 << 20, 'x');
  IoResult r = c_.stream->write(big, deadlineIn(200ms));
  EXPECT_EQ(r.err.code(), ErrorCode::kTimeout);
  EXPECT_LT(r.bytes, big.size());
  EXPECT_EQ(r.err.message(), fmt::format("write tcp {}: i/o timeout", c_.endpoints()));
}

// Writing to a connection the peer has reset must fail with an error, not kill the process with
// SIGPIPE.
TEST_P(StreamBehaviour, WritesAfterThePeerVanishedFailWithoutASignal) {
  c_.far->reset();
  std::string chunk(4096, 'z');
  IoResult r;
  for (int i = 0; i < 1000 && !r.err; ++i) {
    r = c_.stream->write(chunk, deadlineIn(2s));
  }
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.code(), ErrorCode::kIO);
  EXPECT_THAT(r.err.message(),
              ::testing::MatchesRegex("write tcp .*: (broken pipe|connection reset by peer)"));
}

// A read that waits in recv ends by its deadline, not before it, though the wait's own limit
// is kept in whole seconds.
TEST(TcpStream, ReadWaitingInRecvKeepsItsDeadline) {
  Connection c = open(Transport::kTcpWaitingInRecv);
  char buffer[16];
  auto start = SteadyClock::now();
  IoResult r = c.stream->read(buffer, sizeof buffer, deadlineIn(1500ms));
  EXPECT_GE(SteadyClock::now() - start, 1500ms);
  EXPECT_EQ(r.err.code(), ErrorCode::kTimeout);
  EXPECT_EQ(r.err.message(), fmt::format("read tcp {}: i/o timeout", c.endpoints()));
  // The wait was made in recv, on the socket put in blocking mode for it.
  EXPECT_EQ(::fcntl(c.tcp->fd(), F_GETFL) & O_NONBLOCK, 0);

  ASSERT_TRUE(c.far->send("later"));
  EXPECT_EQ(readExactly(*c.stream, 5), "later");
}

std::string transportName(const ::testing::TestParamInfo<Transport>& p) {
  switch (p.param) {
    case Transport::kTcp:
      return "Tcp";
    case Transport::kTcpWaitingInRecv:
      return "TcpWaitingInRecv";
    case Transport::kTls:
      return "Tls";
    case Transport::kTlsOverBlockingSocket:
      return "TlsOverBlockingSocket";
  }
  return "?";
}

INSTANTIATE_TEST_SUITE_P(Transports, StreamBehaviour,
                         ::testing::Values(Transport::kTcp, Transport::kTcpWaitingInRecv,
                                           Transport::kTls, Transport::kTlsOverBlockingSocket),
                         transportName);

TEST(TcpStream, PeerResetIsReportedWithTheSystemText) {
  Connection c = open(Transport::kTcp);
  c.far->reset();
  char buffer[16];
  IoResult r = c.stream->read(buffer, sizeof buffer, deadlineIn(5s));
  EXPECT_EQ(r.err.message(), fmt::format("read tcp {}: connection reset by peer", c.endpoints()));
}

TEST(DialTcp, ConnectsByAddressAndByName) {
  for (std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    ScriptedPeer peer;
    auto dialed = dialTcp(host, peer.port(), 2s);
    ASSERT_FALSE(dialed.err) << dialed.err.message();
    EXPECT_TRUE(peer.accept(2s));
  }
}

TEST(DialTcp, Failures) {
  ClosedPort closed;
  struct Case {
    int64_t port;
    ErrorCode code;
  };
  for (const Case& c :
       {Case{closed.port(), ErrorCode::kRefused}, Case{70000, ErrorCode::kConfiguration},
        Case{-1, ErrorCode::kConfiguration}}) {
    SCOPED_TRACE(c.port);
    auto dialed = dialTcp("127.0.0.1", c.port, 2s);
    EXPECT_EQ(dialed.err.code(), c.code) << dialed.err.message();
  }

  // A listener whose accept queue is full drops further SYNs, so a connect neither succeeds nor
  // fails: only the time limit ends it.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  auto queued = dialTcp("127.0.0.1", port, 2s);
  ASSERT_FALSE(queued.err) << queued.err.message();
  // Our connect returns on the listener's SYN-ACK; the queue is full only once our ACK has
  // moved the connection into it, which the listener shows by turning readable. A SYN that
  // came before would still be answered.
  pollfd acceptable{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&acceptable, 1, 5000), 1);
  auto start = SteadyClock::now();
  auto timedOut = dialTcp("127.0.0.1", port, 200ms);
  auto took = SteadyClock::now() - start;
  EXPECT_EQ(timedOut.err.code(), ErrorCode::kTimeout) << timedOut.err.message();
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);
  ::close(listener);
}

TEST(TuneSocket, SetsNoDelayBuffersAndKeepAlive) {
  Connection c = open(Transport::kTcp);
  tuneSocket(*c.tcp);
  auto get = [&](int level, int option) {
    int value = -1;
    socklen_t len = sizeof value;
    ::getsockopt(c.tcp->fd(), level, option, &value, &len);
    return value;
  };
  EXPECT_EQ(get(IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), 30);
  // Linux reports twice the size asked for (it counts its bookkeeping in).
  EXPECT_EQ(get(SOL_SOCKET, SO_RCVBUF), 2 * 128 * 1024);
  EXPECT_EQ(get(SOL_SOCKET, SO_SNDBUF), 2 * 64 * 1024);
}

}  // namespace
}  // namespace fix::test
