// The floor of the end-to-end benchmarks: a bare socket reader that logs on with one fixed
// message and then only finds the end of every message (the SOH after "10="), reading the
// stamp of field 5000 when latency is measured. No framing checks, no log, no files, no queue,
// one thread per session: what loopback TCP and the scheduler cost on their own.
//
//   bench_rx_floor --port P [--port P2 ...] --count N [--latency --skip K [--per-session]]
//
// With several ports, a session to each, at once, N messages on each. Prints the same RESULT
// line as bench_rx_gateway, over all sessions, and with --per-session before it the same
// SESSION line for each session (S1, S2, ... in the order of their ports).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_clock.hpp"
#include "bench_messages.hpp"
#include "latency_stats.hpp"
#include "wire/framing.hpp"

namespace {

// One session's connection and what its reader saw.
struct Session {
  int port = 0;
  int64_t count = 0;
  bool latency = false;
  bench::LatencySamples samples{0};
  int64_t messages = -1;  // the Logon answer comes first
  int64_t last = 0;
  bool failed = false;

  void run() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::perror("connect");
      failed = true;
      ::close(fd);
      return;
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::string logon = fix::buildMessage(
        "FIX.4.4",
        fix::standardHeader("A", bench::kSession, bench::kProvider, 1, fix::currentSendingTime()) +
            "98=0\x01"
            "108=30\x01");
    if (::write(fd, logon.data(), logon.size()) != static_cast<ssize_t>(logon.size())) {
      failed = true;
      ::close(fd);
      return;
    }
    samples = bench::LatencySamples(latency ? static_cast<size_t>(count) : 0);
    constexpr std::string_view kChecksumField =
        "\x01"
        "10=";
    std::string buffer;
    buffer.reserve(1 << 16);
    char chunk[8192];
    while (messages < count) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<size_t>(n));
      size_t begin = 0;
      for (;;) {
        size_t checksum = buffer.find(kChecksumField, begin);
        if (checksum == std::string::npos) break;
        size_t end = buffer.find('\x01', checksum + kChecksumField.size());
        if (end == std::string::npos) break;
        int64_t now = bench::monotonicNanos();
        if (latency && messages >= 0) {
          std::string_view msg(buffer.data() + begin, end + 1 - begin);
          samples.add(now - bench::numberField(msg, bench::kStampTag));
        }
        last = now;
        ++messages;
        begin = end + 1;
      }
      buffer.erase(0, begin);
    }
    ::close(fd);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> ports;
  int64_t count = 0;
  bool latency = false;
  int64_t skip = 0;
  bool perSession = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (a == "--port") ports.push_back(std::atoi(value)), ++i;
    if (a == "--count") count = std::atoll(value), ++i;
    if (a == "--latency") latency = true;
    if (a == "--skip") skip = std::atoll(value), ++i;
    if (a == "--per-session") perSession = true;
  }
  bool portsOk = !ports.empty();
  for (int port : ports) portsOk = portsOk && port > 0;
  if (!portsOk || count <= 0) {
    std::fprintf(stderr,
                 "usage: bench_rx_floor --port P [--port P2 ...] --count N [--latency --skip K "
                 "[--per-session]]\n");
    return 2;
  }

  std::vector<Session> sessions(ports.size());
  for (size_t i = 0; i < ports.size(); ++i) {
    sessions[i].port = ports[i];
    sessions[i].count = count;
    sessions[i].latency = latency;
  }
  if (sessions.size() == 1) {
    sessions[0].run();
  } else {
    std::vector<std::thread> readers;
    for (Session& s : sessions) readers.emplace_back([&s] { s.run(); });
    for (std::thread& t : readers) t.join();
  }

  int64_t messages = 0, last = 0;
  bench::LatencySamples samples(0);
  for (const Session& s : sessions) {
    if (s.failed) return 1;
    messages += s.messages < 0 ? 0 : s.messages;
    last = std::max(last, s.last);
    samples.join(s.samples, static_cast<size_t>(skip));
  }
  std::string line = "RESULT received=" + std::to_string(messages) +
                     " last_ns=" + std::to_string(last) +
                     " hwm_kib=" + std::to_string(bench::peakResidentKiB()) +
                     " cpu_ns=" + std::to_string(bench::processCpuNanos());
  if (latency) line += samples.summary(0);
  for (size_t i = 0; latency && perSession && i < sessions.size(); ++i)
    std::printf("SESSION S%zu%s\n", i + 1,
                sessions[i].samples.summary(static_cast<size_t>(skip)).c_str());
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return 0;
}
