// A FIX acceptor for session ORLEQ1 that watches the numbers it is sent, for the failover
// tests: it lets one connection at a time be logged on, records every message (connection,
// MsgSeqNum, PossDup, gap fill) and notes a violation whenever a number comes that is not
// above every number accepted before without PossDup. It asks for a resend when a number
// jumps, answers TestRequests and fills the gateway's resend requests with one gap fill. A
// logged-on connection silent for `silence` is given up (another may log on) but still read,
// so that anything it sends later is seen.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fix::test {

class ScriptedAcceptor {
 public:
  using Clock = std::chrono::steady_clock;
  struct Received {
    int conn = 0;
    Clock::time_point at;
    std::string type;
    int64_t seq = 0;
    bool possDup = false;
    bool gapFill = false;
  };
  struct Logon {
    int conn = 0;
    Clock::time_point at;
    int64_t seq = 0;
  };

  explicit ScriptedAcceptor(std::chrono::milliseconds silence);
  ~ScriptedAcceptor();
  ScriptedAcceptor(const ScriptedAcceptor&) = delete;
  ScriptedAcceptor& operator=(const ScriptedAcceptor&) = delete;

  int port() const { return port_; }
  std::vector<Received> received() const;
  std::vector<Logon> logons() const;  // accepted ones
  int refusedLogons() const;
  std::vector<std::string> violations() const;
  // The next number expected in sequence (behind a gap not yet filled, the gap's start).
  int64_t expected() const;
  // The highest number taken without PossDup.
  int64_t highest() const;
  // When the connection ended (closed by the gateway), if it has.
  std::optional<Clock::time_point> closedAt(int conn) const;

 private:
  struct Connection;
  void acceptLoop();
  void serve(std::shared_ptr<Connection> c);
  // Handles one message; returns what to send back.
  std::vector<std::string> handle(Connection& c, const std::string& msg);
  std::string message(const std::string& fieldsWithBars);

  const std::chrono::milliseconds silence_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::vector<std::thread> readers_;
  std::vector<std::shared_ptr<Connection>> conns_;
  int active_ = 0;  // the logged-on connection; 0 none
  int64_t outSeq_ = 0;
  int64_t expected_ = 1;
  int64_t highest_ = 0;
  bool resendAsked_ = false;
  std::vector<Received> received_;
  std::vector<Logon> logons_;
  int refused_ = 0;
  std::vector<std::string> violations_;
  std::map<int, Clock::time_point> closed_;
};

}  // namespace fix::test
