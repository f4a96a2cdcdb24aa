/*
 * Answers HTTP requests one connection at a time on a single thread: serve accepts, answer reads
 * the request, asks the handler and writes the reply, and serve closes the socket. start binds and
 * listens before it launches the thread, so the port is known and failures are returned to its
 * caller. stop joins the thread before closing the listening socket, so the loop does not poll a
 * closed descriptor. A slow handler holds up the other clients and stop as well.
 */
#include "http_server.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

namespace fix::service {

namespace {

// A status not listed here is worded "Bad Request", so a handler that returns a new one, such as
// 500, needs a case of its own.
const char* reasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 503:
      return "Service Unavailable";
    default:
      return "Bad Request";
  }
}

}  // namespace

Error HttpServer::start(const std::string& address) {
  // Splits at the last colon, as an IPv6 host has its own: "[::1]:9464" gives "[::1]" and "9464".
  // The brackets come off below because getaddrinfo expects the bare address.
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos)
    return Error::format(ErrorCode::kConfiguration, "http: expected host:port, got {}", address);
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return Error::format(ErrorCode::kConfiguration, "http {}: {}", address, gai_strerror(rc));
  std::string why = "no address";
  // Keeps the first address that both binds and listens; setting listenFd_ ends the loop. `why`
  // holds the latest bind or listen failure for the message.
  for (addrinfo* a = res; a != nullptr && listenFd_ < 0; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // Lets a restarted service bind again while old connections on the port are still in
    // TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 16) == 0) {
      listenFd_ = fd;
      // With port 0 the system picks the port, so the number is read back from the socket and not
      // from the address text.
      sockaddr_storage bound{};
      socklen_t len = sizeof bound;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
      char portText[16] = "";
      getnameinfo(reinterpret_cast<sockaddr*>(&bound), len, nullptr, 0, portText, sizeof portText,
                  NI_NUMERICSERV);
      port_ = std::atoi(portText);
    } else {
      // Read before close, which may overwrite errno.
      why = std::strerror(errno);
      ::close(fd);
    }
  }
  freeaddrinfo(res);
  if (listenFd_ < 0) return Error::format(ErrorCode::kIO, "http {}: {}", address, why);
  thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  return {};
}

void HttpServer::stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

void HttpServer::serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{listenFd_, POLLIN, 0};
    // Returns at least every 100 ms, because a stop request does not interrupt poll.
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    answer(fd);
    ::close(fd);
  }
}

void HttpServer::answer(int fd) {
  // The request line and headers, at most 8 KiB and within two seconds: a slow or endless
  // client is cut off.
  std::string request;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is worked out anew for each read, so a client sending a byte now and then does
    // not extend the deadline. Returning here closes the connection without a reply.
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    char buf[2048];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    request.append(buf, static_cast<size_t>(n));
  }
  HttpAnswer a;
  const size_t sp1 = request.find(' ');
  const size_t sp2 = sp1 == std::string::npos ? sp1 : request.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) {
    a = {400, "text/plain; charset=utf-8", "bad request\n"};
  } else if (request.compare(0, sp1, "GET") != 0) {
    a = {405, "text/plain; charset=utf-8", "only GET\n"};
  } else {
    std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
    // Without a '?', find gives npos and substr keeps the whole path; "/metrics?x=1" reaches the
    // handler as "/metrics".
    path = path.substr(0, path.find('?'));
    a = handler_(path);
  }
  const std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      a.status, reasonOf(a.status), a.contentType, a.body.size(), a.body);
  size_t done = 0;
  while (done < out.size()) {
    // send may accept only part of the text, so the loop goes on from `done`. MSG_NOSIGNAL turns a
    // client that hung up into an error return; otherwise SIGPIPE could end the process.
    const ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace fix::service
