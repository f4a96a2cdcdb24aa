/*
 * Surrounds the monitor with everything a test has to control: an HTTP server with one scripted
 * reply, a FIX peer driven step by step, child processes for the simulator and the proxy, and the
 * monitor itself on a thread of its own. The HTTP server and the monitor run each own a thread,
 * which their destructors stop and join; the state those threads share with the test is guarded by
 * a mutex or passed through a future. The FIX peer has no thread here, so it moves only when the
 * test calls it, and a connection must be accepted before anything can be sent or read. The last
 * functions build the console lines a run is expected to print.
 */
#include "monitor_fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <fmt/format.h>

#include "wire/framing.hpp"

namespace monitor::test {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 leaves the choice to the kernel when the address is bound.
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// True when something accepts TCP connections on the loopback port.
bool accepting(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(port);
  // The connection itself is the answer; it is closed at once with nothing sent.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Polls `ready` until it holds or the limit passes. For conditions that give no signal of
// their own, such as a child process starting to listen.
template <typename Condition>
bool pollUntil(Condition ready, std::chrono::milliseconds limit) {
  // The condition is tested before the deadline, so it gets at least one try even with a limit of
  // zero, and one more after the last sleep.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace

// ----- ScriptedHttpServer

ScriptedHttpServer::ScriptedHttpServer(int port, std::optional<Reply> reply)
    : reply_(std::move(reply)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback(port);
  // A fixed port may still be held for a moment by an earlier listener, so binding is retried for
  // up to 5 seconds. With port 0 the kernel picks a free one.
  bool bound = pollUntil(
      [&] { return ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0; }, 5s);
  if (!bound || ::listen(listenFd_, 16) != 0) {
    ::close(listenFd_);
    throw std::runtime_error(fmt::format("http server: cannot listen on port {}", port));
  }
  // Reads back the port really bound, which baseURL needs when 0 was asked for.
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The pipe must exist before the thread starts, since serve polls it from its first round.
  if (::pipe2(wakeFds_, O_CLOEXEC) != 0) throw std::runtime_error("http server: pipe failed");
  thread_ = std::thread([this] { serve(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  // Nobody reads this byte, so the pipe stays readable and each later poll sees it too, whether
  // the thread is in serve, answer or sendAll.
  char stop = 'x';
  (void)::write(wakeFds_[1], &stop, 1);
  thread_.join();
  // Only the server thread adds to held_, and it has been joined, so no lock is needed.
  for (int fd : held_) ::close(fd);
  ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
}

std::string ScriptedHttpServer::baseURL() const {
  return fmt::format("http://127.0.0.1:{}", port_);
}

std::vector<std::string> ScriptedHttpServer::requestLines() const {
  // The server thread may be adding a line at this moment, so the list is copied under the lock.
  std::lock_guard lock(mu_);
  return requestLines_;
}

// Connections are answered one after another on this thread: a client that is slow to send or read
// holds up the next. A stop is looked at before a new connection is accepted.
void ScriptedHttpServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) answer(fd);
  }
}

void ScriptedHttpServer::answer(int fd) {
  // The request has no body: it ends with its blank line.
  std::string request;
  while (request.find("\r\n\r\n") == std::string::npos) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    // A silent client, a stop or a closed connection ends the reading. What has arrived is still
    // recorded, possibly an empty line, and the reply is still attempted.
    if (::poll(fds, 2, 5000) <= 0 || fds[1].revents != 0) break;
    char buf[2048];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
  }
  {
    std::lock_guard lock(mu_);
    requestLines_.push_back(request.substr(0, request.find("\r\n")));
  }
  // With no reply scripted the connection stays open and silent, so the client has to run into its
  // own time limit. The destructor closes it.
  if (!reply_) {
    held_.push_back(fd);
    return;
  }
  const Reply& r = *reply_;
  std::string head =
      fmt::format("HTTP/1.1 {} Scripted\r\nContent-Type: application/json\r\n", r.status);
  if (r.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else {
    // A declared length may differ from the real one: 100 declared for a body of 10 bytes looks to
    // the client like a transfer cut short.
    head += fmt::format("Content-Length: {}\r\n", r.declaredLength.value_or(r.body.size()));
  }
  head += "Connection: close\r\n\r\n";
  // In chunked form "abc" becomes 3, CRLF, abc, CRLF. An empty piece would come out as the closing
  // chunk, which is why an empty body is left out below.
  auto piece = [&](std::string_view bytes) {
    return r.chunked ? fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes) : std::string(bytes);
  };
  bool connected = sendAll(fd, head + (r.body.empty() ? "" : piece(r.body)));
  if (connected && !r.repeated.empty()) {
    const std::string next = piece(r.repeated);
    // Stops when the client goes away, the server is stopped or the limit is reached. The limit is
    // tested before each piece, so the last one may pass it.
    for (uint64_t sent = 0; connected && sent < kMaxStreamedBytes; sent += next.size())
      connected = sendAll(fd, next);
    // The stream is left open with no closing chunk, so to the client the response has not ended.
    if (connected) {
      held_.push_back(fd);
      return;
    }
  } else if (connected && r.chunked) {
    sendAll(fd, "0\r\n\r\n");
  }
  ::close(fd);
}

bool ScriptedHttpServer::sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wakeFds_[0], POLLIN, 0}};
    // There is no time limit: a client that stops reading holds this until it reads on,
    // disconnects or the server is stopped.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    // MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE that would end the
    // test program. MSG_DONTWAIT keeps a large piece from blocking in send, where the stop pipe
    // would go unseen; the part accepted is removed and the rest waits for the next poll.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// ----- ScriptedProvider

bool ScriptedProvider::accept() {
  conn_ = peer_.accept(10s);
  return conn_ != nullptr;
}

// Reads a single message and sends no answer: the test decides whether and how the logon is
// answered.
bool ScriptedProvider::acceptLogon() {
  if (!accept()) return false;
  auto logon = conn_->readMessage(10s);
  return logon && fix::containsTag(*logon, "35", "A");
}

// Without a connection the number isn't advanced, because conn_ is tested first. It is raised
// before use, so a failed send has still used its number.
bool ScriptedProvider::send(std::string_view msgType, std::string_view fields) {
  return conn_ && conn_->send(fix::test::peerMessage(
                      fmt::format("35={}|49=ORLEQ|56=ORLEQ2|34={}|52={}|{}", msgType, ++seqNum_,
                                  fix::currentSendingTime(), fields)));
}

// Other messages are read and dropped, and each one starts a new wait of 10 seconds. Nothing is
// returned once a read fails or times out.
std::optional<std::string> ScriptedProvider::awaitMessage(std::string_view msgType) {
  while (conn_) {
    auto msg = conn_->readMessage(10s);
    if (!msg || fix::containsTag(*msg, "35", msgType)) return msg;
  }
  return std::nullopt;
}

std::string ScriptedProvider::awaitMarketDataRequest() {
  auto request = awaitMessage("V");
  return request ? std::string(fix::extractTag(*request, "262")) : std::string();
}

std::string snapshotFields(std::string_view mdReqID, std::string_view symbol, double bid,
                           double ask) {
  // Two entries, 269=0 for the bid and 269=1 for the offer, each of size 1.
  return fmt::format("262={}|55={}|268=2|269=0|270={}|271=1|269=1|270={}|271=1|", mdReqID, symbol,
                     bid, ask);
}

bool ScriptedProvider::sendQuote(std::string_view mdReqID, std::string_view symbol, double bid,
                                 double ask) {
  return send("W", snapshotFields(mdReqID, symbol, bid, ask));
}

bool ScriptedProvider::sendReject(std::string_view mdReqID, std::string_view text,
                                  std::string_view reason) {
  return send("Y", fmt::format("262={}|281={}|58={}|", mdReqID, reason, text));
}

// The connection goes first, then the listener, so an attempt to reconnect finds nobody accepting.
void ScriptedProvider::hangUp() {
  if (conn_) conn_->close();
  peer_.close();
}

// ----- child processes

ProviderSim::ProviderSim(int quotesPerSecond)
    : process_({fix::test::peerBinary("provider-sim"), "--port", "0", "--rate",
                std::to_string(quotesPerSecond)}) {
  const std::string ready = "provider-sim listening on 127.0.0.1:";
  // A program that is missing never prints the line: no need to wait for it.
  if (::access(fix::test::peerBinary("provider-sim").c_str(), X_OK) != 0) return;
  if (!process_.waitForLine(ready, 20s)) return;
  // The simulator was started with port 0, so its real port is known only from this line: the
  // digits after the last colon are read.
  for (const auto& line : process_.lines())
    if (auto at = line.find(ready); at != std::string::npos)
      port_ = std::stoi(line.substr(at + ready.size()));
}

// port_ has to be declared before process_, whose arguments use it: members are initialised in the
// order of their declaration.
Socks5Proxy::Socks5Proxy()
    : port_(fix::test::freePort()),
      process_({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_), "-u", kUser,
                "-P", kPassword}) {
  // microsocks says nothing when it is ready; it is ready when it accepts.
  ready_ = pollUntil([&] { return accepting(port_); }, 10s);
}

fix::Timings monitorTimings() {
  fix::Timings t = fix::test::fastTimings();
  t.heartbeatInterval = 30s;
  return t;
}

// ----- MonitorRun

MonitorRun::MonitorRun(MonitorOptions options) : status_(exited_.get_future().share()) {
  options.stop = stop_.get_token();
  options.onGateway = [this](fix::FIXGateway& g) {
    // The callback may run on the monitor's thread while the test asks for the gateway.
    std::lock_guard lock(mu_);
    gateway_ = &g;
  };
  // Started last, when the stop token and the callback are in the options it takes along.
  thread_ = std::jthread(
      [this, options = std::move(options)] { exited_.set_value(runMonitor(options)); });
}

MonitorRun::~MonitorRun() {
  stop();
}

// An empty result means that the run hasn't ended within the limit; the run goes on.
std::optional<int> MonitorRun::waitExit(std::chrono::milliseconds limit) {
  if (status_.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return status_.get();
}

// May be called again, as the destructor does after a test has called it: the join is skipped and
// the stored status returned.
int MonitorRun::stop() {
  stop_.request_stop();
  if (thread_.joinable()) thread_.join();
  return status_.get();
}

fix::FIXGateway& MonitorRun::gateway() {
  // The lock covers only the pointer; the gateway is then used without it.
  std::lock_guard lock(mu_);
  if (gateway_ == nullptr) throw std::logic_error("the run has no gateway yet");
  return *gateway_;
}

// ----- expected lines

std::vector<std::string> monitorLines(const fix::test::LogCapture& log) {
  std::vector<std::string> out;
  for (auto& m : log.messages())
    if (!m.starts_with("[FIX] ")) out.push_back(m);
  return out;
}

void append(LineMatchers& to, const std::vector<std::string>& lines) {
  // Eq compares literally, so brackets and dots in the lines need no escaping.
  for (const auto& line : lines) to.push_back(::testing::Eq(line));
}

::testing::Matcher<std::string> lineWithClockTime(std::string_view before) {
  // POSIX extended syntax: gtest's regular expressions on this platform.
  std::string escaped;
  // MatchesRegex must match the whole line, so the fixed text is escaped: "[1] " becomes "\[1\] "
  // and not a set of characters.
  for (char c : before) {
    if (std::string_view("|.[]()*+?{}^$\\").find(c) != std::string_view::npos) escaped += '\\';
    escaped += c;
  }
  return ::testing::MatchesRegex(escaped + "[0-2][0-9]:[0-5][0-9]:[0-5][0-9]");
}

// Each element is one logged message, with a leading line feed as part of it. The heartbeat line
// comes as a matcher because its text may hold a clock time.
LineMatchers linesThroughStatus(std::string_view status, int64_t outSeqNum, int64_t inSeqNum,
                                ::testing::Matcher<std::string> lastHeartbeatLine) {
  LineMatchers m;
  append(m, {
                "╔═══════════════════════════════════════════════════════════╗",
                "║      XAUUSD Subscription via FIX 4.4 Orleq2 Session       ║",
                "╚═══════════════════════════════════════════════════════════╝",
                "\n[1/5] Initializing FIX Gateway...",
                "✅ FIX Gateway initialized with Orleq2 session",
                "\n[2/5] Connecting to Orleq2 session...",
                "⏳ Waiting for FIX logon to complete (10 seconds)...",
                "\n[3/5] Orleq2 Session Status:",
                fmt::format("   Status: {}", status),
                fmt::format("   OutSeqNum: {}", outSeqNum),
                fmt::format("   InSeqNum: {}", inSeqNum),
            });
  m.push_back(std::move(lastHeartbeatLine));
  return m;
}

// The empty string is a message of its own and has to be matched like the others.
std::vector<std::string> subscriptionLines(std::string_view mdReqID) {
  return {
      "✅ Orleq2 logged in successfully!",
      "\n[4/5] Subscribing to XAUUSD market data...",
      fmt::format("✅ Subscription request sent! MDReqID: {}", mdReqID),
      "\n[5/5] Monitoring XAUUSD market data (60 seconds)...",
      "     Waiting for MarketDataSnapshot (35=W) messages...",
      "",
  };
}

}  // namespace monitor::test
