// Plain TCP and TLS streams over non-blocking sockets. Every wait happens in poll() with the
// caller's deadline, so a time-out is always ours to report, and a shutdown() from close() wakes
// any thread waiting on the socket.
#include "transport/stream.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fixgw/thread_annotations.hpp"

namespace fix {

namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

constexpr std::string_view kClosedText = "use of closed network connection";
constexpr std::string_view kTimeoutText = "i/o timeout";

// What a failed system call on a connection amounts to: a refusal is the peer's answer, the rest
// is the system's failure.
ErrorCode errnoCode(int e) {
  return e == ECONNREFUSED ? ErrorCode::kRefused : ErrorCode::kIO;
}

// strerror text with a lower-case first letter ("connection refused"), as network errors are
// usually quoted inside longer messages.
std::string errnoText(int e) {
  char buf[256];
  std::string text = ::strerror_r(e, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// poll() time-out for a deadline: -1 for none, rounded up so that we never wake just before it.
int pollMillis(Deadline deadline) {
  if (deadline == kNoDeadline) return -1;
  auto now = SteadyClock::now();
  if (deadline <= now) return 0;
  auto ms = std::chrono::ceil<milliseconds>(deadline - now).count();
  return static_cast<int>(std::min<int64_t>(ms, INT_MAX));
}

enum class Wait { kReady, kTimedOut, kFailed };

// Waits until `fd` shows one of `events` (or an error or hang-up, which the next call on the
// socket reports) or the deadline passes.
Wait waitFd(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, pollMillis(deadline));
    if (r > 0) return Wait::kReady;
    if (r == 0) {
      if (SteadyClock::now() >= deadline) return Wait::kTimedOut;
      continue;  // woke early because the wait was capped at INT_MAX milliseconds
    }
    if (errno != EINTR) return Wait::kFailed;
  }
}

std::string formatAddress(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  return "?";
}

std::string socketEndpoints(int fd) {
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t localLen = sizeof local;
  socklen_t remoteLen = sizeof remote;
  bool haveLocal = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) == 0;
  bool haveRemote = ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLen) == 0;
  return fmt::format("{}->{}", haveLocal ? formatAddress(reinterpret_cast<sockaddr*>(&local)) : "?",
                     haveRemote ? formatAddress(reinterpret_cast<sockaddr*>(&remote)) : "?");
}

// Lets one writer at a time through; a writer that cannot get in before its deadline gives up
// instead of waiting behind a slow one past its own limit.
class WriteGate {
 public:
  bool enter(Deadline deadline) {
    UniqueLock lock(mu_);
    auto free = [this]() GW_REQUIRES(mu_) { return !busy_; };
    if (deadline == kNoDeadline) {
      cv_.wait(lock.native(), free);
    } else if (!cv_.wait_until(lock.native(), deadline, free)) {
      return false;
    }
    busy_ = true;
    return true;
  }
  void leave() {
    {
      LockGuard lock(mu_);
      busy_ = false;
    }
    cv_.notify_one();
  }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  bool busy_ GW_GUARDED_BY(mu_) = false;
};

class GateGuard {
 public:
  explicit GateGuard(WriteGate& gate) : gate_(gate) {}
  ~GateGuard() { gate_.leave(); }
  GateGuard(const GateGuard&) = delete;
  GateGuard& operator=(const GateGuard&) = delete;

 private:
  WriteGate& gate_;
};

IoResult opFailure(std::string_view op, const std::string& endpoints, ErrorCode code,
                   std::string_view text, size_t bytes = 0) {
  return {bytes, Error::format(code, "{} tcp {}: {}", op, endpoints, text)};
}

IoResult closedFailure(std::string_view op, const std::string& endpoints, size_t bytes = 0) {
  return opFailure(op, endpoints, ErrorCode::kClosed, kClosedText, bytes);
}

IoResult timeoutFailure(std::string_view op, const std::string& endpoints, size_t bytes = 0) {
  return opFailure(op, endpoints, ErrorCode::kTimeout, kTimeoutText, bytes);
}

// A failed call with `e` in errno, unless close() raced it: then the failure is the close.
IoResult errnoFailure(std::string_view op, const std::string& endpoints, int e, bool closed,
                      size_t bytes = 0) {
  if (closed) return closedFailure(op, endpoints, bytes);
  return opFailure(op, endpoints, errnoCode(e), errnoText(e), bytes);
}

Error eofError(std::string_view text = "EOF") {
  return Error::make(ErrorCode::kClosed, std::string(text));
}

}  // namespace

// ----- plain TCP

struct TcpStream::State {
  std::string endpoints;
  std::atomic<bool> closed{false};
  WriteGate writeGate;
  // Set when the last read found the socket emptied (it returned less than it asked for):
  // the next read then waits in recv itself, one call where a non-blocking recv would only
  // find the socket empty before a poll and a second recv. A read that filled its buffer
  // leaves more waiting, so the next one reads at once.
  std::atomic<bool> waitFirst{false};
  // For the reading thread only. Once a read has waited in recv the socket stays in blocking
  // mode, and every other call on it passes MSG_DONTWAIT. recvTimeout is the limit of such a
  // wait set last (SO_RCVTIMEO; zero for none), whole seconds so that reads with deadlines
  // the same distance ahead share it.
  bool blocking = false;
  std::optional<std::chrono::seconds> recvTimeout;
};

TcpStream::TcpStream(int fd) : fd_(fd), state_(std::make_unique<State>()) {
  state_->endpoints = socketEndpoints(fd);
}

TcpStream::~TcpStream() {
  ::close(fd_);
}

bool TcpStream::closed() const {
  return state_->closed.load();
}

const std::string& TcpStream::endpoints() const {
  return state_->endpoints;
}

void TcpStream::close() {
  // shutdown() rather than close(): threads blocked on the socket wake with an error, and the
  // descriptor number stays ours until the last owner is gone.
  if (!state_->closed.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

bool TcpStream::prepareBlockingRead(Deadline deadline) {
  using std::chrono::seconds;
  State& st = *state_;
  seconds limit{0};
  if (deadline != kNoDeadline) {
    limit = std::chrono::floor<seconds>(deadline - SteadyClock::now());
    if (limit < seconds(1)) return false;  // a short wait goes through poll
  }
  if (!st.blocking) {
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
    st.blocking = true;
  }
  // The limit set last serves while it ends no later than this deadline; a wait that it ends
  // early finds the socket empty and waits out the rest in poll.
  const bool serves =
      st.recvTimeout.has_value() &&
      (limit == seconds(0) ? *st.recvTimeout == seconds(0)
                           : *st.recvTimeout != seconds(0) && *st.recvTimeout <= limit);
  if (!serves) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count());
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
      st.recvTimeout.reset();
      return false;
    }
    st.recvTimeout = limit;
  }
  return true;
}

IoResult TcpStream::read(char* buffer, size_t capacity, Deadline deadline) {
  if (capacity == 0) return {};
  bool wait = state_->waitFirst.load(std::memory_order_relaxed);
  for (;;) {
    if (closed()) return closedFailure("read", endpoints());
    const bool block = wait && prepareBlockingRead(deadline);
    if (!wait || block) {
      ssize_t n = ::recv(fd_, buffer, capacity, block ? 0 : MSG_DONTWAIT);
      if (n > 0) {
        state_->waitFirst.store(static_cast<size_t>(n) < capacity, std::memory_order_relaxed);
        return {static_cast<size_t>(n), {}};
      }
      if (n == 0) {
        if (closed()) return closedFailure("read", endpoints());
        return {0, eofError()};
      }
      int e = errno;
      if (e == EINTR) continue;
      if (e != EAGAIN && e != EWOULDBLOCK) {
        return errnoFailure("read", endpoints(), e, closed());
      }
      if (block) {
        // The wait's limit ended before the deadline: look again, then poll for the rest.
        wait = false;
        continue;
      }
    }
    wait = false;
    switch (waitFd(fd_, POLLIN, deadline)) {
      case Wait::kReady:
        break;
      case Wait::kTimedOut:
        return timeoutFailure("read", endpoints());
      case Wait::kFailed:
        return errnoFailure("read", endpoints(), errno, false);
    }
  }
}

IoResult TcpStream::write(std::string_view data, Deadline deadline) {
  if (!state_->writeGate.enter(deadline)) {
    return timeoutFailure("write", endpoints());
  }
  GateGuard guard(state_->writeGate);
  size_t done = 0;
  while (done < data.size()) {
    if (closed()) return closedFailure("write", endpoints(), done);
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) {
      return errnoFailure("write", endpoints(), e, closed(), done);
    }
    switch (waitFd(fd_, POLLOUT, deadline)) {
      case Wait::kReady:
        break;
      case Wait::kTimedOut:
        return timeoutFailure("write", endpoints(), done);
      case Wait::kFailed:
        return errnoFailure("write", endpoints(), errno, false, done);
    }
  }
  return {done, {}};
}

// ----- dialling

namespace {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

std::vector<SocketAddress> collectAddresses(const addrinfo* list) {
  std::vector<SocketAddress> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    SocketAddress a;
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.length = ai->ai_addrlen;
    out.push_back(a);
  }
  return out;
}

// The outcome of one name lookup, shared between the caller and the thread that runs it.
struct NameLookup {
  Mutex mu;
  std::condition_variable cv;
  bool done GW_GUARDED_BY(mu) = false;
  int status GW_GUARDED_BY(mu) = 0;
  int sysErrno GW_GUARDED_BY(mu) = 0;
  std::vector<SocketAddress> addresses GW_GUARDED_BY(mu);
};

// getaddrinfo() cannot be given a time limit, so it runs on a thread of its own and the caller
// waits no longer than its deadline. An abandoned lookup finishes on its own thread, which then
// drops the last reference to what it found. (glibc's getaddrinfo_a does the same with threads
// that ThreadSanitizer cannot follow.)
Result<std::vector<SocketAddress>> lookupName(const std::string& host, const std::string& service,
                                              Deadline deadline) {
  auto lookup = std::make_shared<NameLookup>();
  try {
    std::thread([lookup, host, service] {
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_NUMERICSERV;
      addrinfo* list = nullptr;
      int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
      int sysErrno = errno;
      std::vector<SocketAddress> addresses;
      if (status == 0) {
        addresses = collectAddresses(list);
        ::freeaddrinfo(list);
      }
      {
        LockGuard lock(lookup->mu);
        lookup->status = status;
        lookup->sysErrno = sysErrno;
        lookup->addresses = std::move(addresses);
        lookup->done = true;
      }
      lookup->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return Error::format(ErrorCode::kIO, "dial tcp: lookup {}: {}", host, e.what());
  }

  UniqueLock lock(lookup->mu);
  if (!lookup->cv.wait_until(lock.native(), deadline,
                             [&]() GW_REQUIRES(lookup->mu) { return lookup->done; })) {
    return Error::format(ErrorCode::kTimeout, "dial tcp: lookup {}: {}", host, kTimeoutText);
  }
  if (lookup->status != 0) {
    return Error::format(ErrorCode::kIO, "dial tcp: lookup {}: {}", host,
                         lookup->status == EAI_SYSTEM ? errnoText(lookup->sysErrno)
                                                      : ::gai_strerror(lookup->status));
  }
  if (lookup->addresses.empty()) {
    return Error::format(ErrorCode::kIO, "dial tcp: lookup {}: no such host", host);
  }
  return std::move(lookup->addresses);
}

// Numeric literals are taken as they are (no resolver involved); names go through a lookup
// bounded by the deadline, so a hanging resolver cannot hold the caller past it.
Result<std::vector<SocketAddress>> resolve(const std::string& host, int64_t port,
                                           Deadline deadline) {
  std::string service = std::to_string(port);
  std::string literal = host;
  if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']') {
    literal = literal.substr(1, literal.size() - 2);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  // An empty host means this machine, as the loopback addresses.
  const char* node = literal.empty() ? nullptr : literal.c_str();
  if (::getaddrinfo(node, service.c_str(), &hints, &list) == 0) {
    auto addresses = collectAddresses(list);
    ::freeaddrinfo(list);
    if (!addresses.empty()) return addresses;
  }
  return lookupName(host, service, deadline);
}

Result<TcpStreamPtr> connectTo(const SocketAddress& address, Deadline deadline) {
  std::string label = formatAddress(address.get());
  int fd = ::socket(address.get()->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return Error::format(ErrorCode::kIO, "dial tcp {}: socket: {}", label, errnoText(errno));
  }
  auto fail = [&](ErrorCode code, std::string message) {
    ::close(fd);
    return Result<TcpStreamPtr>(Error::make(code, std::move(message)));
  };
  if (::connect(fd, address.get(), address.length) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      const int e = errno;
      return fail(errnoCode(e), fmt::format("dial tcp {}: connect: {}", label, errnoText(e)));
    }
    switch (waitFd(fd, POLLOUT, deadline)) {
      case Wait::kReady:
        break;
      case Wait::kTimedOut:
        return fail(ErrorCode::kTimeout, fmt::format("dial tcp {}: {}", label, kTimeoutText));
      case Wait::kFailed:
        return fail(ErrorCode::kIO, fmt::format("dial tcp {}: poll: {}", label, errnoText(errno)));
    }
    int soError = 0;
    socklen_t len = sizeof soError;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
    if (soError != 0) {
      return fail(errnoCode(soError),
                  fmt::format("dial tcp {}: connect: {}", label, errnoText(soError)));
    }
  }
  return TcpStreamPtr(std::make_shared<TcpStream>(fd));
}

}  // namespace

Result<TcpStreamPtr> dialTcp(const std::string& host, int64_t port, milliseconds timeout) {
  const Deadline deadline = deadlineIn(timeout);
  if (port < 0 || port > 65535) {
    return Error::format(ErrorCode::kConfiguration, "dial tcp: address {}: invalid port", port);
  }
  auto resolved = resolve(host, port, deadline);
  if (resolved.err) return resolved.err;

  const auto& addresses = resolved.value.get();
  Error firstError;
  for (size_t i = 0; i < addresses.size(); ++i) {
    // Addresses other than the last get a fair share of the time left (at least 2 s when there
    // is that much), so that one black hole does not use up the whole limit.
    Deadline attemptDeadline = deadline;
    size_t remaining = addresses.size() - i;
    if (remaining > 1) {
      auto left = deadline - SteadyClock::now();
      auto share = std::max<SteadyClock::duration>(left / static_cast<int64_t>(remaining),
                                                   std::min<SteadyClock::duration>(left, 2s));
      attemptDeadline = SteadyClock::now() + share;
    }
    auto attempt = connectTo(addresses[i], attemptDeadline);
    if (!attempt.err) return attempt;
    if (!firstError) firstError = attempt.err;
    if (SteadyClock::now() >= deadline) break;
  }
  return firstError;
}

void tuneSocket(TcpStream& stream) {
  const int fd = stream.fd();
  auto set = [fd](int level, int option, int value) {
    ::setsockopt(fd, level, option, &value, sizeof value);
  };
  set(IPPROTO_TCP, TCP_NODELAY, 1);
  set(SOL_SOCKET, SO_RCVBUF, 128 * 1024);
  set(SOL_SOCKET, SO_SNDBUF, 64 * 1024);
  set(SOL_SOCKET, SO_KEEPALIVE, 1);
  set(IPPROTO_TCP, TCP_KEEPIDLE, 30);
  set(IPPROTO_TCP, TCP_KEEPINTVL, 30);
}

// ----- TLS

namespace {

// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE when the peer has gone.
// This one sends with MSG_NOSIGNAL, and reads and writes with MSG_DONTWAIT: the socket under
// it may have been left in blocking mode by a plain read before the upgrade (a proxy's answer).
struct SocketBio {
  int fd;
  bool eof = false;
};

int bioWrite(BIO* bio, const char* data, int length) {
  auto* s = static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  ssize_t n;
  do {
    n = ::send(s->fd, data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int bioRead(BIO* bio, char* out, int length) {
  auto* s = static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  ssize_t n;
  do {
    n = ::recv(s->fd, out, static_cast<size_t>(length), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n == 0) s->eof = true;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

long bioCtrl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return static_cast<SocketBio*>(BIO_get_data(bio))->eof ? 1 : 0;
    default:
      return 0;
  }
}

int bioDestroy(BIO* bio) {
  delete static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

BIO* newSocketBio(int fd) {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "non-signalling socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_destroy(m, bioDestroy);
    return m;
  }();
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return nullptr;
  BIO_set_data(bio, new SocketBio{fd});
  BIO_set_init(bio, 1);
  return bio;
}

// The last OpenSSL error of this thread as text ("wrong version number").
std::string sslErrorText() {
  unsigned long e = ERR_peek_last_error();
  if (e == 0) return "unknown error";
  if (const char* reason = ERR_reason_error_string(e)) return reason;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// What one failed SSL call amounts to, taken right after the call (errno and the error queue
// belong to the calling thread).
struct SslFailure {
  int code = SSL_ERROR_NONE;
  int sysErrno = 0;
  std::string text;  // for SSL_ERROR_SSL
  bool eof = false;  // the peer closed the TCP connection
};

SslFailure captureFailure(SSL* ssl, int ret) {
  SslFailure f;
  f.sysErrno = errno;
  f.code = SSL_get_error(ssl, ret);
  if (f.code == SSL_ERROR_SSL) {
    unsigned long e = ERR_peek_last_error();
    f.eof = ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
    f.text = sslErrorText();
  } else if (f.code == SSL_ERROR_SYSCALL && f.sysErrno == 0) {
    f.eof = true;
  }
  return f;
}

class TlsStream final : public Stream {
 public:
  TlsStream(TcpStreamPtr tcp, SSL* ssl) : tcp_(std::move(tcp)), ssl_(ssl) {}
  ~TlsStream() override { SSL_free(ssl_); }
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  IoResult read(char* buffer, size_t capacity, Deadline deadline) override {
    if (capacity == 0) return {};
    for (;;) {
      if (closed_) return failure("read", ErrorCode::kClosed, kClosedText);
      size_t n = 0;
      SslFailure f;
      {
        LockGuard lock(sslMu_);
        ERR_clear_error();
        errno = 0;
        int ret = SSL_read_ex(ssl_, buffer, capacity, &n);
        if (ret == 1) return {n, {}};
        f = captureFailure(ssl_, ret);
      }
      if (f.code == SSL_ERROR_ZERO_RETURN) return {0, eofError()};
      if (auto r = waitOrFail("read", f, 0, deadline)) return *r;
    }
  }

  IoResult write(std::string_view data, Deadline deadline) override {
    if (!writeGate_.enter(deadline)) return failure("write", ErrorCode::kTimeout, kTimeoutText);
    GateGuard guard(writeGate_);
    size_t done = 0;
    while (done < data.size()) {
      if (closed_) return failure("write", ErrorCode::kClosed, kClosedText, done);
      size_t n = 0;
      SslFailure f;
      {
        LockGuard lock(sslMu_);
        ERR_clear_error();
        errno = 0;
        int ret = SSL_write_ex(ssl_, data.data() + done, data.size() - done, &n);
        if (ret == 1) {
          done += n;
          continue;
        }
        f = captureFailure(ssl_, ret);
      }
      if (auto r = waitOrFail("write", f, done, deadline)) return *r;
    }
    return {done, {}};
  }

  void close() override {
    if (closed_.exchange(true)) return;
    {
      // A courtesy close_notify; non-blocking, so it never holds the lock while waiting.
      LockGuard lock(sslMu_);
      ERR_clear_error();
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
    tcp_->close();
  }

 private:
  IoResult failure(std::string_view op, ErrorCode code, std::string_view text,
                   size_t bytes = 0) const {
    return opFailure(op, tcp_->endpoints(), code, text, bytes);
  }

  // After a failed SSL call: waits (outside the SSL lock) for the socket when OpenSSL asks for
  // it and returns nothing so the caller retries; otherwise returns the failure to report.
  std::optional<IoResult> waitOrFail(std::string_view op, const SslFailure& f, size_t done,
                                     Deadline deadline) const {
    if (f.code == SSL_ERROR_WANT_READ || f.code == SSL_ERROR_WANT_WRITE) {
      short events = f.code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      switch (waitFd(tcp_->fd(), events, deadline)) {
        case Wait::kReady:
          return std::nullopt;
        case Wait::kTimedOut:
          return failure(op, ErrorCode::kTimeout, kTimeoutText, done);
        case Wait::kFailed:
          return failure(op, ErrorCode::kIO, errnoText(errno), done);
      }
    }
    if (closed_) return failure(op, ErrorCode::kClosed, kClosedText, done);
    if (f.eof) return IoResult{done, eofError(done == 0 ? "EOF" : "unexpected EOF")};
    if (f.code == SSL_ERROR_SYSCALL) {
      return failure(op, errnoCode(f.sysErrno), errnoText(f.sysErrno), done);
    }
    return IoResult{done, Error::format(ErrorCode::kProtocol, "tls: {}", f.text)};
  }

  TcpStreamPtr tcp_;
  // Every SSL_* call on ssl_ runs under sslMu_, and never a wait: the reader and a writer share
  // one SSL object.
  SSL* ssl_ GW_GUARDED_BY(sslMu_);
  Mutex sslMu_;
  WriteGate writeGate_;
  std::atomic<bool> closed_{false};
};

struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

bool isIpLiteral(const std::string& text) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// A certificate that does not verify is the peer's answer being unusable, as is any other TLS
// alert; the peer hanging up is a closed connection.
Error handshakeFailure(SSL* ssl, const SslFailure& f) {
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return Error::format(ErrorCode::kProtocol, "x509: certificate verify failed: {}",
                         X509_verify_cert_error_string(verify));
  }
  if (f.eof) return Error::make(ErrorCode::kClosed, "tls handshake: EOF");
  if (f.code == SSL_ERROR_SYSCALL) {
    return Error::format(errnoCode(f.sysErrno), "tls handshake: {}", errnoText(f.sysErrno));
  }
  return Error::format(ErrorCode::kProtocol, "tls handshake: {}",
                       f.text.empty() ? sslErrorText() : f.text);
}

}  // namespace

// ----- TLS contexts

namespace {

// Every reason in this thread's OpenSSL error queue, oldest first, as ERR_error_string_n words
// them without the "error:<code>:" prefix ("system library::No such file or directory;
// PEM routines::no start line"); the queue is emptied.
std::string sslReasons() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    std::string_view text(buf);
    // "error:0A080002:" -> what follows the code.
    if (text.starts_with("error:")) {
      size_t colon = text.find(':', 6);
      if (colon != std::string_view::npos) text.remove_prefix(colon + 1);
    }
    if (out.find(text) != std::string::npos) continue;
    if (!out.empty()) out += "; ";
    out += text;
  }
  return out.empty() ? "unknown error" : out;
}

Error configurationError(std::string_view setting, const std::string& path) {
  return Error::format(ErrorCode::kConfiguration, "tls: {} {}: {}", setting, path, sslReasons());
}

// An encrypted key would make OpenSSL ask for its passphrase on the terminal; there is nobody to
// answer, so the key is refused instead.
int noPassphrase(char*, int, int, void*) {
  return -1;
}

}  // namespace

class TlsContext {
 public:
  explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
  ~TlsContext() { SSL_CTX_free(ctx_); }
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  SSL_CTX* get() const { return ctx_; }

 private:
  SSL_CTX* ctx_;
};

Result<TlsContextPtr> makeTlsContext(const TlsOptions& options) {
  // The settings alone are judged first, so that a wrong one is reported as itself rather than
  // as whatever reading a file makes of it.
  int minVersion = TLS1_2_VERSION;
  if (options.minVersion == "1.3") {
    minVersion = TLS1_3_VERSION;
  } else if (!options.minVersion.empty() && options.minVersion != "1.2") {
    return Error::format(ErrorCode::kConfiguration,
                         "tls: TLSMinVersion \"{}\" is not a version (use 1.2 or 1.3)",
                         options.minVersion);
  }
  if (options.certFile.empty() != options.keyFile.empty()) {
    return options.certFile.empty()
               ? Error::format(ErrorCode::kConfiguration,
                               "tls: TLSKeyFile {} is set without TLSCertFile: a client key "
                               "needs its certificate",
                               options.keyFile)
               : Error::format(ErrorCode::kConfiguration,
                               "tls: TLSCertFile {} is set without TLSKeyFile: a client "
                               "certificate needs its key",
                               options.certFile);
  }

  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (raw == nullptr) return Error::format(ErrorCode::kIO, "tls: {}", sslErrorText());
  auto context = std::make_shared<TlsContext>(raw);
  SSL_CTX* ctx = context->get();
  SSL_CTX_set_min_proto_version(ctx, minVersion);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // With renegotiation off, only a read ever consumes socket input after the handshake, so a
  // writer never has to wait for input that the reader might take.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_default_passwd_cb(ctx, noPassphrase);

  if (options.caFile.empty() && options.caDir.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return Error::format(ErrorCode::kIO, "tls: loading trusted certificates: {}", sslErrorText());
    }
  }
  if (!options.caFile.empty() &&
      SSL_CTX_load_verify_locations(ctx, options.caFile.c_str(), nullptr) != 1) {
    return configurationError("TLSCAFile", options.caFile);
  }
  if (!options.caDir.empty()) {
    // OpenSSL only notes a directory here and looks into it during a handshake, where a
    // missing one would read as an untrusted certificate: it has to be there now.
    struct stat st {};
    if (::stat(options.caDir.c_str(), &st) != 0) {
      return Error::format(ErrorCode::kConfiguration, "tls: TLSCADir {}: {}", options.caDir,
                           errnoText(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
      return Error::format(ErrorCode::kConfiguration, "tls: TLSCADir {}: not a directory",
                           options.caDir);
    }
    if (SSL_CTX_load_verify_locations(ctx, nullptr, options.caDir.c_str()) != 1) {
      return configurationError("TLSCADir", options.caDir);
    }
  }
  if (!options.certFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx, options.certFile.c_str()) != 1) {
      return configurationError("TLSCertFile", options.certFile);
    }
    // Loading the key already compares it with the certificate; the check after it is for a
    // key that loads without being compared.
    const bool loaded =
        SSL_CTX_use_PrivateKey_file(ctx, options.keyFile.c_str(), SSL_FILETYPE_PEM) == 1;
    const unsigned long e = ERR_peek_last_error();
    const bool mismatch =
        loaded ? SSL_CTX_check_private_key(ctx) != 1
               : ERR_GET_LIB(e) == ERR_LIB_X509 && ERR_GET_REASON(e) == X509_R_KEY_VALUES_MISMATCH;
    if (mismatch) {
      return Error::format(ErrorCode::kConfiguration,
                           "tls: TLSKeyFile {} does not belong to TLSCertFile {}: {}",
                           options.keyFile, options.certFile, sslReasons());
    }
    if (!loaded) return configurationError("TLSKeyFile", options.keyFile);
  }
  return TlsContextPtr(std::move(context));
}

Result<StreamPtr> upgradeToTls(TcpStreamPtr tcp, const std::string& serverName,
                               milliseconds handshakeTimeout) {
  return upgradeToTls(std::move(tcp), nullptr, serverName, handshakeTimeout);
}

Result<StreamPtr> upgradeToTls(TcpStreamPtr tcp, const TlsContextPtr& context,
                               const std::string& serverName, milliseconds handshakeTimeout) {
  const Deadline deadline = deadlineIn(handshakeTimeout);
  if (!tcp) return Error::make(ErrorCode::kState, "tls handshake: no connection");
  auto fail = [&tcp](Error err) {
    tcp->close();
    return Result<StreamPtr>(std::move(err));
  };
  auto failIO = [&fail](std::string message) {
    return fail(Error::make(ErrorCode::kIO, std::move(message)));
  };
  // Without a name there is nothing to check the certificate against.
  if (serverName.empty()) {
    return fail(Error::make(ErrorCode::kConfiguration,
                            "tls: no server name to verify the certificate against"));
  }

  TlsContextPtr ctx = context;
  if (!ctx) {
    auto made = makeTlsContext({});
    if (made.err) return fail(made.err);
    ctx = std::move(made.value).get();
  }

  ERR_clear_error();
  std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(ctx->get()));
  if (!ssl) return failIO(fmt::format("tls: {}", sslErrorText()));
  BIO* bio = newSocketBio(tcp->fd());
  if (bio == nullptr) return failIO(fmt::format("tls: {}", sslErrorText()));
  SSL_set_bio(ssl.get(), bio, bio);

  if (isIpLiteral(serverName)) {
    // Server names in SNI are host names only; an address is checked against the
    // certificate's IP address entries instead.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), serverName.c_str()) != 1) {
      return fail(
          Error::format(ErrorCode::kConfiguration, "tls: cannot verify address {}", serverName));
    }
  } else {
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set_tlsext_host_name(ssl.get(), serverName.c_str()) != 1 ||
        SSL_set1_host(ssl.get(), serverName.c_str()) != 1) {
      return fail(
          Error::format(ErrorCode::kConfiguration, "tls: invalid server name {}", serverName));
    }
  }

  for (;;) {
    ERR_clear_error();
    errno = 0;
    int ret = SSL_connect(ssl.get());
    if (ret == 1) break;
    SslFailure f = captureFailure(ssl.get(), ret);
    if (f.code != SSL_ERROR_WANT_READ && f.code != SSL_ERROR_WANT_WRITE) {
      return fail(handshakeFailure(ssl.get(), f));
    }
    switch (waitFd(tcp->fd(), f.code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
      case Wait::kReady:
        break;
      case Wait::kTimedOut:
        return fail(Error::format(ErrorCode::kTimeout, "tls handshake: {}", kTimeoutText));
      case Wait::kFailed:
        return fail(Error::format(ErrorCode::kIO, "tls handshake: {}", errnoText(errno)));
    }
  }
  return StreamPtr(std::make_shared<TlsStream>(std::move(tcp), ssl.release()));
}

}  // namespace fix
