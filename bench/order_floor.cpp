// The floor of the order-entry benchmark: a bare socket that logs on as ORLEQ2 to ORLEQ at
// provider-sim with hand-written bytes and sends market orders one at a time, each once the
// previous one's fill has arrived. Each order is a NewOrderSingle of the same fields, sizes and
// order as the gateway's (its own numbers, time stamps and checksum), written with one send()
// on a connection set up as the gateway's is (TCP_NODELAY, the same buffer sizes): what
// putting those bytes on this kind of connection costs, with no engine around it.
//
//   bench_order_floor --port P --orders N --skip K
//
// Per order, from just before the send() call: to its return (order to wire); and to the end
// of its fill on the socket, the ExecutionReport with 150=F or 39=2 (round trip). Prints the
// same lines as bench_order_gateway.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "bench_clock.hpp"
#include "latency_stats.hpp"

namespace {

constexpr char kSoh = '\x01';

struct Options {
  int port = 0;
  long long orders = 0;
  long long skip = 0;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--port") o.port = std::atoi(next().c_str());
    if (a == "--orders") o.orders = std::atoll(next().c_str());
    if (a == "--skip") o.skip = std::atoll(next().c_str());
  }
  return o;
}

// "YYYYMMDD-HH:MM:SS.mmm" of now, in UTC, as the gateway's SendingTime.
std::string utcStamp() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm parts;
  gmtime_r(&ts.tv_sec, &parts);
  char buffer[32];
  const size_t n = strftime(buffer, sizeof buffer, "%Y%m%d-%H:%M:%S", &parts);
  std::snprintf(buffer + n, sizeof buffer - n, ".%03ld", ts.tv_nsec / 1'000'000);
  return buffer;
}

// The whole message around `body` (which starts at 35=): BeginString, BodyLength, CheckSum.
std::string frame(const std::string& body) {
  std::string msg = "8=FIX.4.4";
  msg += kSoh;
  msg += "9=" + std::to_string(body.size());
  msg += kSoh;
  msg += body;
  unsigned sum = 0;
  for (unsigned char c : msg) sum += c;
  char trailer[8];
  std::snprintf(trailer, sizeof trailer, "10=%03u%c", sum % 256, kSoh);
  return msg + trailer;
}

std::string field(const char* tag, const std::string& value) {
  return std::string(tag) + "=" + value + kSoh;
}

std::string header(const char* msgType, long long seqNum, const std::string& now) {
  return field("35", msgType) + field("49", "ORLEQ2") + field("56", "ORLEQ") +
         field("34", std::to_string(seqNum)) + field("52", now);
}

// Reads whole messages off the socket, one at a time.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  // The next message, empty when the connection ended.
  std::string next() {
    for (;;) {
      const size_t end = messageEnd();
      if (end > 0) {
        std::string msg = buffer_.substr(0, end);
        buffer_.erase(0, end);
        return msg;
      }
      char chunk[8192];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  // The length of the first whole message in the buffer (up to its CheckSum's SOH), or 0.
  size_t messageEnd() const {
    const size_t trailer = buffer_.find(std::string(1, kSoh) + "10=");
    if (trailer == std::string::npos) return 0;
    const size_t end = buffer_.find(kSoh, trailer + 1);
    return end == std::string::npos ? 0 : end + 1;
  }

  int fd_;
  std::string buffer_;
};

// The value of `tag` in `msg`, empty when absent.
std::string_view valueOf(std::string_view msg, std::string_view tag) {
  const std::string key = std::string(1, kSoh) + std::string(tag) + "=";
  const size_t at = msg.find(key);
  if (at == std::string_view::npos) return {};
  const size_t start = at + key.size();
  const size_t end = msg.find(kSoh, start);
  return msg.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

bool sendAll(int fd, const std::string& msg) {
  size_t done = 0;
  while (done < msg.size()) {
    const ssize_t n = ::send(fd, msg.data() + done, msg.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

int fail(const std::string& why) {
  std::printf("FAILED %s\n", why.c_str());
  std::fflush(stdout);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  if (o.port <= 0 || o.orders <= 0) {
    std::fprintf(stderr, "usage: bench_order_floor --port P --orders N --skip K\n");
    return 2;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return fail("socket: " + std::string(std::strerror(errno)));
  const int one = 1, receive = 128 * 1024, send = 64 * 1024;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive, sizeof receive);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send, sizeof send);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(o.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail("connect: " + std::string(std::strerror(errno)));

  long long seqNum = 1;
  const std::string now = utcStamp();
  if (!sendAll(fd, frame(header("A", seqNum, now) + field("98", "0") + field("108", "30") +
                         field("553", "ORLEQ2"))))
    return fail("logon not written");
  Reader reader(fd);
  for (std::string msg = reader.next();; msg = reader.next()) {
    if (msg.empty()) return fail("no logon answer: the connection ended");
    if (valueOf(msg, "35") == "A") break;
    if (valueOf(msg, "35") == "5") return fail("logged out: " + std::string(valueOf(msg, "58")));
  }

  bench::LatencySamples wire(static_cast<size_t>(o.orders));
  bench::LatencySamples roundTrip(static_cast<size_t>(o.orders));
  // The gateway's ClOrdIDs are <SenderCompID>-<date>-<n>: the same length here.
  const std::string idPrefix = "FLOOR2-" + now.substr(0, 8) + "-";
  long long filled = 0;
  for (long long i = 0; i < o.orders; ++i) {
    const std::string stamp = utcStamp();
    const std::string clOrdID = idPrefix + std::to_string(i + 1);
    const std::string order =
        frame(header("D", ++seqNum, stamp) + field("11", clOrdID) + field("55", "XAUUSD") +
              field("54", i % 2 == 0 ? "1" : "2") + field("60", stamp) + field("38", "1") +
              field("40", "1") + field("59", "0"));
    const long long start = bench::monotonicNanos();
    const ssize_t n = ::send(fd, order.data(), order.size(), MSG_NOSIGNAL);
    const long long written = bench::monotonicNanos();
    if (n != static_cast<ssize_t>(order.size()))
      return fail("order " + std::to_string(i + 1) + " not written in one send");
    long long fill = 0;
    while (fill == 0) {
      const std::string msg = reader.next();
      if (msg.empty()) break;
      if (valueOf(msg, "35") != "8" || valueOf(msg, "11") != clOrdID) continue;
      if (valueOf(msg, "150") == "F" || valueOf(msg, "39") == "2") fill = bench::monotonicNanos();
    }
    if (fill == 0) {
      std::printf("NOFILL no fill of order %lld (%s): the connection ended\n", i + 1,
                  clOrdID.c_str());
      break;
    }
    wire.add(written - start);
    roundTrip.add(fill - start);
    ++filled;
  }

  (void)sendAll(fd, frame(header("5", ++seqNum, utcStamp())));
  ::close(fd);
  bench::printOrderResult(o.orders, filled, wire, roundTrip, o.skip);
  return filled == o.orders ? 0 : 1;
}
