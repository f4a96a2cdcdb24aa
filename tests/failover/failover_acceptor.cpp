/*
 * Plays the counterparty of a FIX session on loopback TCP and keeps a record of what it is sent.
 * One thread accepts connections and starts a reader thread for each. A reader cuts its byte
 * stream into whole messages and passes them one at a time to handle(), which updates the session
 * state shared by all connections and returns the answers, which the reader then sends. That state
 * is guarded by mu_, and the getters return copies taken under the same lock.
 */
#include "failover_acceptor.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "test_support.hpp"

namespace fix::test {

namespace {

// The value of `tag` in a whole FIX message, empty when absent.
std::string field(const std::string& msg, std::string_view tag) {
  // The leading SOH anchors the match at a field's start, so asking for 34 does not find 134=.
  const std::string key = "\x01" + std::string(tag) + "=";
  size_t at = msg.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return msg.substr(at, msg.find('\x01', at) - at);
}

// An absent field counts as 0; text that is not a number makes stoll throw.
int64_t number(const std::string& s) {
  return s.empty() ? 0 : std::stoll(s);
}

}  // namespace

struct ScriptedAcceptor::Connection {
  int id = 0;
  int fd = -1;
  bool loggedOn = false;
  Clock::time_point lastData;
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
};

ScriptedAcceptor::ScriptedAcceptor(std::chrono::milliseconds silence) : silence_(silence) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // sin_port stays 0, so the kernel picks a free port, which getsockname reads back below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure port_ stays 0 and no thread starts; FailoverRig::start() tests for that 0.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listenFd_, 16) != 0)
    return;
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptedAcceptor::~ScriptedAcceptor() {
  stop_ = true;
  // The accept thread goes first, since it is what adds to readers_.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> readers;
  {
    // The threads are swapped out under the lock but joined without it: a reader takes mu_ on its
    // way out, so joining with it held would deadlock.
    std::lock_guard lock(mu_);
    readers.swap(readers_);
  }
  for (auto& t : readers) t.join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

void ScriptedAcceptor::acceptLoop() {
  int next = 0;
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto c = std::make_shared<Connection>();
    // Ids start at 1 because 0 in active_ means that nobody is logged on.
    c->id = ++next;
    c->fd = fd;
    c->lastData = Clock::now();
    std::lock_guard lock(mu_);
    conns_.push_back(c);
    readers_.emplace_back([this, c] { serve(c); });
  }
}

// Splits at the first bar to put the type ahead of the header fields: "35=A|98=0|108=1|" becomes
// 35=A, then 49, 56, 34 and 52, then 98 and 108. Each call uses up an outgoing number, so the
// caller holds mu_.
std::string ScriptedAcceptor::message(const std::string& fields) {
  return peerMessage(fmt::format("{}|49=ORLEQ|56=ORLEQ1|34={}|52=20260101-10:00:00.000|{}",
                                 fields.substr(0, fields.find('|')), ++outSeq_,
                                 fields.substr(fields.find('|') + 1)));
}

// Runs with mu_ held by serve(). Messages are recorded and checked before any decision on the
// logon, so refused or given-up connections count too.
std::vector<std::string> ScriptedAcceptor::handle(Connection& c, const std::string& msg) {
  Received r{c.id,
             Clock::now(),
             field(msg, "35"),
             number(field(msg, "34")),
             field(msg, "43") == "Y",
             field(msg, "123") == "Y"};
  received_.push_back(r);
  std::vector<std::string> out;
  if (!r.possDup && !r.gapFill) {
    if (r.seq <= highest_)
      violations_.push_back(fmt::format("connection {}: {} with MsgSeqNum {}, not above {}", c.id,
                                        r.type, r.seq, highest_));
    highest_ = std::max(highest_, r.seq);
  }
  if (r.type == "A") {
    if (active_ != 0 && active_ != c.id) {
      ++refused_;
      out.push_back(message("35=5|58=already logged on|"));
      return out;
    }
    active_ = c.id;
    c.loggedOn = true;
    logons_.push_back({c.id, r.at, r.seq});
    out.push_back(message("35=A|98=0|108=1|"));
  }
  // A connection given up for silence still has loggedOn set, but its messages no longer get
  // answers or move expected_.
  if (!c.loggedOn || active_ != c.id) return out;
  // In sequence, a gap (asked for once, from the first number missing), or a fill of one.
  if (r.gapFill) {
    // Tag 36 names the next number after the fill. With expected_ 7 and a logon numbered 21, a
    // resend from 7 is asked for; a fill numbered 7 with 36=22 moves expected_ to 22, past
    // highest_, which allows a later gap to be asked for.
    if (r.seq <= expected_) expected_ = std::max(expected_, number(field(msg, "36")));
  } else if (r.seq == expected_) {
    ++expected_;
  } else if (r.seq > expected_ && !r.possDup && !resendAsked_) {
    resendAsked_ = true;
    out.push_back(message(fmt::format("35=2|7={}|16=0|", expected_)));
  }
  if (resendAsked_ && expected_ > highest_) resendAsked_ = false;
  if (r.type == "1") out.push_back(message(fmt::format("35=0|112={}|", field(msg, "112"))));
  // One gap fill, under the first number asked for, up to the next of our own.
  if (r.type == "2")
    out.push_back(
        peerMessage(fmt::format("35=4|49=ORLEQ|56=ORLEQ1|34={}|43=Y|52=20260101-10:00:00.000|"
                                "122=20260101-10:00:00.000|123=Y|36={}|",
                                std::max<int64_t>(1, number(field(msg, "7"))), outSeq_ + 1)));
  if (r.type == "5") out.push_back(message("35=5|"));
  return out;
}

void ScriptedAcceptor::serve(std::shared_ptr<Connection> c) {
  std::string buffer;
  char chunk[4096];
  while (!stop_) {
    {
      std::lock_guard lock(mu_);
      // lastData moves only when a whole message arrives, so a trickle of partial bytes still
      // counts as silence.
      if (active_ == c->id && Clock::now() - c->lastData > silence_) active_ = 0;
    }
    pollfd p{c->fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(c->fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    for (;;) {
      const size_t start = buffer.find("8=FIX");
      // The literal is split because "\x0110=" would read the digits as part of the hex escape.
      const size_t end = buffer.find(
          "\x01"
          "10=",
          start == std::string::npos ? 0 : start);
      // The 8 bytes from end are SOH, "10=", three checksum digits and the closing SOH.
      if (start == std::string::npos || end == std::string::npos || buffer.size() < end + 8) break;
      const std::string msg = buffer.substr(start, end + 8 - start);
      buffer.erase(0, end + 8);
      std::vector<std::string> answers;
      {
        std::lock_guard lock(mu_);
        c->lastData = Clock::now();
        answers = handle(*c, msg);
      }
      // Sent after mu_ is released, so a blocked send does not hold up the other connections or
      // the getters.
      for (const std::string& a : answers) (void)::send(c->fd, a.data(), a.size(), MSG_NOSIGNAL);
    }
  }
  std::lock_guard lock(mu_);
  closed_[c->id] = Clock::now();
  // Another connection may have logged on meanwhile, and its claim must survive this one's end.
  if (active_ == c->id) active_ = 0;
}

std::vector<ScriptedAcceptor::Received> ScriptedAcceptor::received() const {
  std::lock_guard lock(mu_);
  return received_;
}
std::vector<ScriptedAcceptor::Logon> ScriptedAcceptor::logons() const {
  std::lock_guard lock(mu_);
  return logons_;
}
int ScriptedAcceptor::refusedLogons() const {
  std::lock_guard lock(mu_);
  return refused_;
}
std::vector<std::string> ScriptedAcceptor::violations() const {
  std::lock_guard lock(mu_);
  return violations_;
}
int64_t ScriptedAcceptor::expected() const {
  std::lock_guard lock(mu_);
  return expected_;
}
int64_t ScriptedAcceptor::highest() const {
  std::lock_guard lock(mu_);
  return highest_;
}
std::optional<ScriptedAcceptor::Clock::time_point> ScriptedAcceptor::closedAt(int conn) const {
  std::lock_guard lock(mu_);
  auto it = closed_.find(conn);
  if (it == closed_.end()) return std::nullopt;
  return it->second;
}

}  // namespace fix::test
