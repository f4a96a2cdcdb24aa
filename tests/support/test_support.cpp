/*
 * Implements the helpers the tests drive the engine with: scratch directories, a log sink, FIX
 * text conversion, scripted TCP peers and child processes. Peer reads go through one buffer per
 * connection, so bytes that one read call takes in beyond its need are kept for the next. Log
 * lines and child output arrive on other threads, which append them under a mutex and notify a
 * condition variable that the waiting methods sleep on. Socket waits work from a fixed deadline
 * and poll for what is left of it. Destructors undo the outside effects: they detach the sink,
 * close sockets, and end and reap the child before joining its reader.
 */
#include "test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "log.hpp"
#include "wire/framing.hpp"

extern char** environ;

namespace fix::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "fixgw-XXXXXX").string();
  // mkdtemp replaces the six X characters in the buffer itself, so it needs a writable string;
  // path_ is taken only afterwards, when the name is final.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Read-only subdirectories made by a test must not keep the tree alive.
  for (auto& entry : std::filesystem::recursive_directory_iterator(path_, ec))
    std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  // The error_code form reports a failed removal through ec instead of throwing, which would end
  // the process if it escaped a destructor.
  std::filesystem::remove_all(path_, ec);
}

// Binary mode keeps every byte as stored, SOH included. A file that cannot be opened reads as an
// empty string, just like an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

LogCapture::LogCapture() {
  // The sink holds a bare pointer to this object, so the object must stay at its address until the
  // destructor has replaced the sink. Each line is copied into lines_, because the view is good
  // only for the duration of the call.
  Logger::instance().setSink([this](std::string_view line) {
    {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    }
    cv_.notify_all();
  });
}

LogCapture::~LogCapture() {
  Logger::instance().setSink({});
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  // lines() takes mu_ itself and returns a copy, so this method must not hold the mutex when
  // calling it. The loop then works on the copy while new lines may still be logged.
  for (auto& l : lines()) {
    // The stamp is 10 characters of date, a space, 8 of time and a space: 20 in all. A shorter
    // line is kept whole, since substr would throw for a start beyond the end.
    std::string m = l.size() >= 20 ? l.substr(20) : l;
    if (!m.empty() && m.back() == '\n') m.pop_back();
    out.push_back(m);
  }
  return out;
}

bool LogCapture::contains(std::string_view text) const {
  return count(text) > 0;
}

size_t LogCapture::count(std::string_view text) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (auto& l : lines_)
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

bool LogCapture::waitFor(std::string_view text, std::chrono::milliseconds limit, size_t times) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    // Lines logged before the call count too, so a message that came early is not missed. The
    // counting is repeated here instead of calling count(), which would lock mu_ a second time on
    // the same thread.
    size_t n = 0;
    for (auto& l : lines_)
      if (l.find(text) != std::string::npos) ++n;
    return n >= times;
  });
}

std::string LogCapture::dump() const {
  std::string out;
  for (auto& l : lines()) out += l;
  return out;
}

EnvLookup mapEnv(std::map<std::string, std::string> values) {
  // The map moves into the returned function, which therefore outlives the caller's copy. A key
  // mapped to an empty string yields that empty string, distinct from nullopt for a key that is
  // absent.
  return [values = std::move(values)](const std::string& key) -> std::optional<std::string> {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

Timings fastTimings() {
  // Fields not assigned below keep the defaults of Timings.
  Timings t;
  t.heartbeatInterval = 200ms;
  t.readDeadline = 100ms;
  t.logonAnswer = 2s;
  t.writeTimeout = 2s;
  t.logoutWriteTimeout = 1s;
  t.logoutAnswer = 200ms;
  t.connectTimeout = 2s;
  t.tlsHandshake = 2s;
  t.socks5Exchange = 1s;
  t.httpConnectStep = 2s;
  return t;
}

// Every bar is replaced, so a field value written this way cannot contain a literal '|'.
std::string soh(std::string_view withBars) {
  std::string s(withBars);
  for (char& c : s)
    if (c == '|') c = SOH;
  return s;
}

std::string bars(std::string_view withSoh) {
  std::string s(withSoh);
  for (char& c : s)
    if (c == SOH) c = '|';
  return s;
}

// Unlike bars(), this lengthens the text by one character per SOH, so offsets into the result
// differ from those in the message.
std::string caretForm(std::string_view msg) {
  std::string out;
  for (char c : msg) {
    if (c == SOH)
      out += "^A";
    else
      out.push_back(c);
  }
  return out;
}

std::string peerMessage(std::string_view bodyWithBars) {
  return buildMessage("FIX.4.4", soh(bodyWithBars));
}

// ----- sockets

namespace {

// Also returns true when the far end has closed or the socket has failed, since poll reports those
// as events too; the recv that follows tells them apart from data. A negative limit would make
// poll wait without end, so the connection's read methods check the time left first. A signal
// restarts the wait with the full limit.
bool waitReadable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

}  // namespace

PeerConnection::~PeerConnection() {
  close();
}

bool PeerConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL turns
    // a write to a closed connection into an error return; otherwise SIGPIPE would by default end
    // the whole test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<std::string> PeerConnection::readMessage(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The buffer is searched before the time or socket is looked at, so a message already received
    // is returned even after the peer closed or with a limit of zero. Body length and checksum are
    // not verified: a malformed message comes back as it was sent.
    size_t start = buffered_.find("8=FIX");
    if (start != std::string::npos) {
      // The literal is split because "\x0110=" would be read as one longer hex escape. Requiring
      // the SOH in front keeps a tag such as 110= from matching.
      size_t cs = buffered_.find(
          "\x01"
          "10=",
          start);
      if (cs != std::string::npos) {
        // Skips the SOH and "10=", four characters, to find the SOH that ends the checksum. For
        // 8=FIX.4.4|9=5|35=0|10=163| with bars for SOH, cs is 18, the search starts at 22 and end
        // is 25, so 26 characters are returned.
        size_t end = buffered_.find('\x01', cs + 4);
        if (end != std::string::npos) {
          std::string msg = buffered_.substr(start, end + 1 - start);
          // Drops the message and anything that stood before its "8=FIX"; the start of a following
          // message stays buffered.
          buffered_.erase(0, end + 1);
          return msg;
        }
      }
    }
    // The cast rounds down, so less than one millisecond left counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (fd_ < 0 || left.count() <= 0 || !waitReadable(fd_, left)) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

std::string PeerConnection::readBytes(size_t n, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (buffered_.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (fd_ < 0 || left.count() <= 0 || !waitReadable(fd_, left)) break;
    char buf[4096];
    ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r <= 0) break;
    buffered_.append(buf, static_cast<size_t>(r));
  }
  // On time-out or close this is shorter than n, possibly empty. Bytes beyond n stay for the next
  // read.
  std::string out = buffered_.substr(0, std::min(n, buffered_.size()));
  buffered_.erase(0, out.size());
  return out;
}

bool PeerConnection::waitClosed(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (fd_ < 0) return true;
    if (left.count() <= 0 || !waitReadable(fd_, left)) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // An error such as a connection reset counts as closed, like an orderly end. Data that arrives
    // before it is buffered, so readMessage can still return it afterwards.
    if (n <= 0) return true;
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

void PeerConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void PeerConnection::reset() {
  if (fd_ < 0) return;
  // Lingering switched on with a time of zero makes close drop unsent data and send RST instead of
  // the normal FIN.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

namespace {

struct ListenAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
};

std::vector<ListenAddress> listenAddresses(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), "0", &hints, &list) != 0)
    throw std::runtime_error("scripted peer: cannot resolve " + host);
  std::vector<ListenAddress> out;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    ListenAddress entry;
    std::memcpy(&entry.address, a->ai_addr, a->ai_addrlen);
    entry.length = a->ai_addrlen;
    // A resolver may list an address twice. Binding the repeat to the same port would fail against
    // our own socket and look like a port held by another program.
    bool seen = false;
    for (const ListenAddress& e : out)
      seen = seen ||
             (e.length == entry.length && std::memcmp(&e.address, &entry.address, e.length) == 0);
    if (!seen) out.push_back(entry);
  }
  ::freeaddrinfo(list);
  return out;
}

void setPort(ListenAddress& a, int port) {
  if (a.address.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&a.address)->sin6_port = htons(static_cast<uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in*>(&a.address)->sin_port = htons(static_cast<uint16_t>(port));
  }
}

int boundPort(int fd) {
  ListenAddress a;
  // getsockname reads this as the room available and overwrites it with the size of the address,
  // so it must be set first.
  a.length = sizeof a.address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a.address), &a.length);
  return ntohs(a.address.ss_family == AF_INET6
                   ? reinterpret_cast<sockaddr_in6*>(&a.address)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&a.address)->sin_port);
}

}  // namespace

ScriptedPeer::ScriptedPeer(const std::string& host) {
  std::vector<ListenAddress> addresses = listenAddresses(host);
  // The first address draws a free port and the others take the same one, which another
  // program may hold on them: then all are given up and a new port is drawn.
  for (int attempt = 0; attempt < 20 && fds_.empty(); ++attempt) {
    port_ = 0;
    bool taken = false;
    for (ListenAddress a : addresses) {
      setPort(a, port_);
      int fd = ::socket(a.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // A family or address this machine lacks (IPv6 turned off) is one no client reaches.
      if (fd < 0) continue;
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (a.address.ss_family == AF_INET6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a.address), a.length) != 0) {
        // Saved at once, because the close that follows may overwrite errno.
        int e = errno;
        ::close(fd);
        if (e == EADDRNOTAVAIL) continue;
        taken = true;
        break;
      }
      if (::listen(fd, 16) != 0) {
        ::close(fd);
        throw std::runtime_error("scripted peer: listen failed");
      }
      if (port_ == 0) port_ = boundPort(fd);
      fds_.push_back(fd);
    }
    // close() also empties fds_, which is what lets the loop condition try again.
    if (taken) close();
  }
  if (fds_.empty()) throw std::runtime_error("scripted peer: bind/listen failed on " + host);
}

ScriptedPeer::~ScriptedPeer() {
  close();
}

void ScriptedPeer::close() {
  for (int fd : fds_) ::close(fd);
  fds_.clear();
}

std::unique_ptr<PeerConnection> ScriptedPeer::accept(std::chrono::milliseconds limit) {
  if (fds_.empty()) return nullptr;
  std::vector<pollfd> polls;
  for (int fd : fds_) polls.push_back({fd, POLLIN, 0});
  int r;
  do {
    r = ::poll(polls.data(), polls.size(), static_cast<int>(limit.count()));
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return nullptr;
  // Several listeners may be ready at once; one connection is taken and the others stay queued for
  // the next accept().
  for (const pollfd& p : polls) {
    if ((p.revents & POLLIN) == 0) continue;
    int c = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return std::make_unique<PeerConnection>(c);
  }
  return nullptr;
}

int freePort() {
  // The listener closes when p goes out of scope, so the port is released by the time the caller
  // gets its number.
  ScriptedPeer p;
  return p.port();
}

ClosedPort::ClosedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the system picks one at bind and getsockname below reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("closed port: bind failed");
  }
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort() {
  ::close(fd_);
}

// ----- child processes

ChildProcess::ChildProcess(std::vector<std::string> argv,
                           std::map<std::string, std::string> extraEnv) {
  // O_CLOEXEC keeps these descriptors out of the executed program; dup2 clears the flag on the
  // copies it makes, so only standard input and output carry over. Standard error is inherited
  // unchanged.
  int out[2];
  int in[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    // An inherited variable that extraEnv also names is left out, so the child sees one entry for
    // it, with the new value.
    if (eq != std::string::npos && extraEnv.count(kv.substr(0, eq))) continue;
    envStrings.push_back(kv);
  }
  for (auto& [k, v] : extraEnv) envStrings.push_back(k + "=" + v);
  // Pointers are taken only once envStrings is complete: a later push_back could move the strings
  // and leave them dangling.
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // execve does not search PATH, so the first element must be the program's path. The null pointer
  // marks the end of the list.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  // The child makes itself leader of a new process group, so signals sent to -pid_ also reach the
  // processes it starts, and not the test's own group.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(in[0], STDIN_FILENO);
    ::execve(args[0], args.data(), envp.data());
    std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(in[0]);
  // The parent's copies of the child's pipe ends are closed above. If it kept the write end of the
  // output pipe, the reader would never see end of file.
  stdoutFd_ = out[0];
  stdinFd_ = in[1];
  reader_ = std::thread([this] { readerLoop(); });
}

void ChildProcess::readerLoop() {
  std::string pending;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(stdoutFd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      {
        std::lock_guard lock(mu_);
        lines_.push_back(pending.substr(0, nl));
      }
      pending.erase(0, nl + 1);
      cv_.notify_all();
    }
  }
  // Output that ends without a line feed still counts as a line. outputEnded_ is set under the
  // same lock, so whoever sees it true also sees every line.
  std::lock_guard lock(mu_);
  if (!pending.empty()) lines_.push_back(pending);
  outputEnded_ = true;
  cv_.notify_all();
}

ChildProcess::~ChildProcess() {
  // The order matters: ending the child closes its end of the pipe, which lets the reader finish
  // and be joined. The descriptors are closed last, when no thread reads from them any more.
  terminate();
  if (reader_.joinable()) reader_.join();
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
  if (stdinFd_ >= 0) ::close(stdinFd_);
}

bool ChildProcess::waitForLine(std::string_view text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    for (auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  });
}

std::vector<std::string> ChildProcess::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

void ChildProcess::sendLine(std::string_view line) {
  std::string s(line);
  s.push_back('\n');
  ssize_t n = ::write(stdinFd_, s.data(), s.size());
  (void)n;
}

bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // waitpid has reaped the child, so the system may give its number to another process; -1 keeps
    // later calls from signalling that one.
    pid_ = -1;
    // A child killed by SIGKILL (9) gives 137; one that returned 3 gives 3.
    exitStatus_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    return false;
  }
  return true;
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // No signal says when a child ends that this process could wait on alongside others, so
  // its end is polled.
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
  // The process can be gone while its last output is still in the pipe. Waiting for the reader,
  // within the same deadline, means lines() is complete once a status is returned.
  std::unique_lock lock(mu_);
  if (!cv_.wait_until(lock, deadline, [&] { return outputEnded_; })) return std::nullopt;
  return exitStatus_;
}

void ChildProcess::terminate() {
  // The group and the process are both signalled: right after the fork the child may not have made
  // its group yet, and then only the direct signal arrives.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  // Allows about two seconds (200 checks, 10 ms apart) for an orderly exit before SIGKILL.
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

void ChildProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be caught or ignored, so this waits without a limit of its own; it also reaps
  // the child, which would otherwise remain a zombie.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string peerBinary(std::string_view name) {
  return std::string(GW_PEER_BIN_DIR) + "/" + std::string(name);
}
std::string testDataFile(std::string_view name) {
  return std::string(GW_TEST_DATA_DIR) + "/" + std::string(name);
}

}  // namespace fix::test
