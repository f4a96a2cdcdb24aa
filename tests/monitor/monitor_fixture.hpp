// Fixtures of the console tool's tests: a scripted HTTP tick service, a scripted FIX provider
// for the ORLEQ2 session, the simulated provider and a SOCKS5 proxy as child processes, and
// the monitor run on a thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "monitor.hpp"
#include "test_support.hpp"

namespace monitor::test {

using namespace std::chrono_literals;

// The back end's tick service port, fixed by the product.
inline constexpr int kTickServicePort = 7999;

// A loopback HTTP server. Every request gets the one canned reply, or, without a reply, the
// connection is held open in silence until the server is destroyed.
class ScriptedHttpServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    // When not empty, sent after `body` again and again until the client hangs up: a body
    // without end. (The server gives up after kMaxStreamedBytes and then holds the connection
    // open in silence, so that a client that reads without bound fails by its time limit
    // rather than by filling this machine's memory.)
    std::string repeated;
    // Chunked transfer coding, each piece a chunk, instead of a Content-Length.
    bool chunked = false;
    // The Content-Length to declare in place of the length of `body`.
    std::optional<uint64_t> declaredLength;
  };
  static constexpr uint64_t kMaxStreamedBytes = 64 << 20;
  // Port 0 takes a free port. A fixed port still held by a previous test's closing socket is
  // retried for a few seconds.
  ScriptedHttpServer(int port, std::optional<Reply> reply);
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  int port() const { return port_; }
  std::string baseURL() const;
  // The first line of every request received so far.
  std::vector<std::string> requestLines() const;

 private:
  void serve();
  void answer(int fd);
  // False when the client hung up or the server is being destroyed.
  bool sendAll(int fd, std::string_view bytes);

  std::optional<Reply> reply_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> requestLines_;
  std::vector<int> held_;
  std::thread thread_;
};

// The provider's end of the ORLEQ2 session (CompIDs ORLEQ → ORLEQ2), played step by step over
// one connection accepted on a ScriptedPeer.
class ScriptedProvider {
 public:
  int port() const { return peer_.port(); }
  bool accept();
  // Accepts the gateway's connection and reads its Logon.
  bool acceptLogon();
  // Sends one message with the provider's standard header; `fields` come after it, written
  // with '|' for SOH and ending in '|'.
  bool send(std::string_view msgType, std::string_view fields);
  bool answerLogon() { return send("A", "98=0|108=30|"); }
  // Reads until a message of this type and returns it (nullopt on time-out or close).
  std::optional<std::string> awaitMessage(std::string_view msgType);
  // Reads until the MarketDataRequest and returns its MDReqID (empty on time-out).
  std::string awaitMarketDataRequest();
  bool sendQuote(std::string_view mdReqID, std::string_view symbol, double bid, double ask);
  bool sendReject(std::string_view mdReqID, std::string_view text, std::string_view reason = "0");
  // Ends the conversation: the connection and the listening socket are closed.
  void hangUp();

 private:
  fix::test::ScriptedPeer peer_;
  std::unique_ptr<fix::test::PeerConnection> conn_;
  int64_t seqNum_ = 0;
};

// The FIX part of a quote message (35=W) for `symbol`, ready for ScriptedProvider::send.
std::string snapshotFields(std::string_view mdReqID, std::string_view symbol, double bid,
                           double ask);

// build/bin/provider-sim on a free port.
class ProviderSim {
 public:
  explicit ProviderSim(int quotesPerSecond);
  bool ready() const { return port_ > 0; }
  int port() const { return port_; }

 private:
  fix::test::ChildProcess process_;
  int port_ = 0;
};

// microsocks with user name and password on a free loopback port.
class Socks5Proxy {
 public:
  static constexpr const char* kUser = "monitor-test";
  static constexpr const char* kPassword = "s3cret-pass";
  Socks5Proxy();
  // True once the proxy accepts connections.
  bool ready() const { return ready_; }
  int port() const { return port_; }

 private:
  int port_;
  fix::test::ChildProcess process_;
  bool ready_ = false;
};

// Timings for runs against scripted or local peers: short everywhere, except the heartbeat,
// which stays long so that the status lines show the sequence numbers of the logon alone.
fix::Timings monitorTimings();

// runMonitor on a thread of its own. Destruction requests the stop and joins.
class MonitorRun {
 public:
  explicit MonitorRun(MonitorOptions options);
  ~MonitorRun();
  MonitorRun(const MonitorRun&) = delete;
  MonitorRun& operator=(const MonitorRun&) = delete;

  // Waits for the run to end on its own; its status, or nullopt on time-out.
  std::optional<int> waitExit(std::chrono::milliseconds limit);
  // Requests the stop and returns the status.
  int stop();
  // The run's gateway; valid from the "[2/5]" line until the run returns.
  fix::FIXGateway& gateway();

 private:
  std::stop_source stop_;
  std::mutex mu_;
  fix::FIXGateway* gateway_ = nullptr;
  std::promise<int> exited_;
  std::shared_future<int> status_;
  std::jthread thread_;
};

// The messages of the console tool alone: the gateway's own "[FIX] " lines are left out.
std::vector<std::string> monitorLines(const fix::test::LogCapture& log);

// Expected console lines, one matcher each.
using LineMatchers = std::vector<::testing::Matcher<std::string>>;
void append(LineMatchers& to, const std::vector<std::string>& lines);
// "HH:MM:SS" anywhere in a line.
::testing::Matcher<std::string> lineWithClockTime(std::string_view before);

// The lines every run prints up to and including the four status lines.
LineMatchers linesThroughStatus(std::string_view status, int64_t outSeqNum, int64_t inSeqNum,
                                ::testing::Matcher<std::string> lastHeartbeatLine);
// From "✅ Orleq2 logged in successfully!" to the empty line that opens the watch.
std::vector<std::string> subscriptionLines(std::string_view mdReqID);

}  // namespace monitor::test
