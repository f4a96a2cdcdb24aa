// The threads a gateway runs for 1, 10 and 100 logged-on sessions, against a loopback acceptor
// of its own that answers every Logon: the process's threads once the gateway is built (what it
// shares), and once every session is logged on (what each adds).
//
//   bench_threads [--supervised] [N...]   the session counts (default 1 10 100); supervised
//                                         sessions reconnect when lost
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fixgw/gateway.hpp"
#include "gateway_internal.hpp"
#include "wire/framing.hpp"
#include "wire/message.hpp"

namespace {

using namespace std::chrono_literals;

// Measures each session count on a fresh acceptor and a fresh gateway, both torn down before the
// next count starts. The acceptor comes first, because its port goes into each session's
// configuration. The thread count is then read twice, once before any Connect and once after the
// wait for logons, and the difference is divided by the number of sessions. The count is the
// number of entries in /proc/self/task, so it includes the main thread and the acceptor's one
// thread; both are in each reading and cancel out in the difference.
size_t processThreads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Accepts on a loopback port and answers each Logon with one from the CompIDs it was sent to,
// on one thread for all connections.
class LogonAcceptor {
 public:
  LogonAcceptor() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 512);
    // The address was bound with port 0, so the kernel chose the port; it has to be read back
    // before port() can hand it out.
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, since run() polls listener_ from its first pass.
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  // The thread is joined before any descriptor is closed, because run() uses conns_ and listener_
  // without a lock. The join can take about one poll timeout.
  ~LogonAcceptor() {
    thread_.request_stop();
    thread_.join();
    for (auto& [fd, buffered] : conns_) ::close(fd);
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  void run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      // Rebuilt on each pass because connections come and go. The listener is always entry 0, so
      // the connections start at 1.
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (const auto& [fd, buffered] : conns_) fds.push_back({fd, POLLIN, 0});
      // The 50 ms timeout bounds how long a stop request goes unnoticed while no socket has
      // anything to read.
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        // Creates the empty buffer for the connection, which is first polled on the next pass.
        if (fd >= 0) conns_[fd];
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(fds[i].fd);
          // The loop walks fds and not conns_, so erasing here does not disturb it.
          conns_.erase(fds[i].fd);
          continue;
        }
        std::string& text = conns_[fds[i].fd];
        text.append(buf, static_cast<size_t>(n));
        answerLogons(fds[i].fd, text);
      }
    }
  }
  // Takes the whole messages off the front of text and leaves a partial one there until a later
  // read completes it.
  static void answerLogons(int fd, std::string& text) {
    std::vector<fix::MessageView> pieces;
    fix::splitMessages(text, pieces);
    size_t consumed = 0;
    for (const auto& m : pieces) {
      if (!m.complete()) break;
      // The pieces are views into text, so the end of this message is its offset in text plus its
      // length. For that reason text is cut only once, after the loop.
      consumed = static_cast<size_t>(m.text().data() - text.data()) + m.text().size();
      if (m.field("35") != "A") continue;
      // The two CompIDs change places: a Logon from S1 to ACCEPTOR is answered as from ACCEPTOR to
      // S1.
      const std::string body =
          fix::standardHeader("A", std::string(m.field("56")), std::string(m.field("49")), 1,
                              "20260101-10:00:00.000") +
          "98=0\x01"
          "108=30\x01";
      const std::string answer = fix::buildMessage("FIX.4.4", body);
      (void)!::write(fd, answer.data(), answer.size());
    }
    text.erase(0, consumed);
  }

  int listener_ = -1;
  int port_ = 0;
  std::map<int, std::string> conns_;  // the acceptor thread's alone
  std::jthread thread_;
};

void measure(int sessions, bool supervised) {
  LogonAcceptor acceptor;
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("bench_threads_" + std::to_string(::getpid())))
          .string();
  std::filesystem::create_directories(dir);
  fix::GatewayConfig config{.storeDir = dir, .sessions = {}};
  for (int i = 1; i <= sessions; ++i) {
    fix::SessionConfig s;
    s.ID = "S" + std::to_string(i);
    s.Name = "Session " + std::to_string(i);
    s.Host = "127.0.0.1";
    s.Port = acceptor.port();
    s.SenderCompID = s.ID;
    s.TargetCompID = "ACCEPTOR";
    s.StoreDir = dir;
    s.Supervision.Enabled = supervised;
    config.sessions.push_back(std::move(s));
  }
  // Copied out now, since config is moved into the gateway below.
  std::vector<std::string> ids;
  for (const auto& s : config.sessions) ids.push_back(s.ID);
  {
    auto gw = fix::makeGateway(std::move(config), fix::Timings{}, fix::SessionEnvironment{});
    const size_t shared = processThreads();
    for (const auto& id : ids) (void)gw->Connect(id);
    // A session that fails to log on holds the run up for 60 seconds at most; the line printed
    // then shows fewer logged in than asked for.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      size_t in = 0;
      for (const auto& [id, info] : gw->GetDetailedStatus())
        if (info.Status == "LOGGED_IN") ++in;
      if (in == ids.size() || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(10ms);
    }
    size_t loggedIn = 0;
    for (const auto& [id, info] : gw->GetDetailedStatus())
      if (info.Status == "LOGGED_IN") ++loggedIn;
    const size_t all = processThreads();
    // The divisor is the number of sessions asked for, not the number logged in. With 10 sessions,
    // 5 threads before and 25 after would print 2.00.
    std::fprintf(
        stderr,
        "%4d %s sessions (%zu logged in): %4zu threads before Connect, %4zu after, %.2f per "
        "session\n",
        sessions, supervised ? "supervised" : "unsupervised", loggedIn, shared, all,
        static_cast<double>(all - shared) / static_cast<double>(sessions));
  }
  // The gateway went out of scope above, so its store directory is removed only after it is gone.
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  bool supervised = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--supervised") {
      supervised = true;
    } else {
      counts.push_back(std::atoi(argv[i]));
    }
  }
  // Applies when no count was given, so --supervised alone still runs 1, 10 and 100.
  if (counts.empty()) counts = {1, 10, 100};
  for (int n : counts) measure(n, supervised);
  return 0;
}
