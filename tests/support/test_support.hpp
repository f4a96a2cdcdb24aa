// Shared test fixtures: temporary directories, log capture, an environment from a map, a
// scripted loopback peer, child processes, and FIX message builders for peers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fixgw/gateway.hpp"

namespace fix::test {

using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Polls `done()` until it holds or the limit passes; true when it held. For state that other
// threads change and that no line or message announces.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::string readFile(const std::string& path);
void writeFile(const std::string& path, std::string_view content);

// Collects the process logger's lines while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  // Lines without the "YYYY/MM/DD HH:MM:SS " prefix and the line feed.
  std::vector<std::string> messages() const;
  bool contains(std::string_view text) const;
  size_t count(std::string_view text) const;
  // Waits until a line containing `text` has been logged (at least `times` such lines).
  bool waitFor(std::string_view text, std::chrono::milliseconds limit = 10s, size_t times = 1);
  std::string dump() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

EnvLookup mapEnv(std::map<std::string, std::string> values);

// Timings short enough for tests.
Timings fastTimings();

// "35=0|49=A|..." with '|' as SOH, framed as FIX.4.4.
std::string peerMessage(std::string_view bodyWithBars);
// Replaces '|' by SOH.
std::string soh(std::string_view withBars);
// Replaces SOH by '|'.
std::string bars(std::string_view withSoh);
// Every SOH as the two characters "^A", as the journal keeps them.
std::string caretForm(std::string_view msg);

// A connection accepted by ScriptedPeer.
class PeerConnection {
 public:
  explicit PeerConnection(int fd) : fd_(fd) {}
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  bool send(std::string_view bytes);
  // Reads one whole FIX message (through the SOH after 10=); nullopt on time-out or close.
  std::optional<std::string> readMessage(std::chrono::milliseconds limit = 10s);
  // Reads until `n` bytes arrived; returns what came.
  std::string readBytes(size_t n, std::chrono::milliseconds limit = 10s);
  // True when the far end closed (read returns 0) within the limit.
  bool waitClosed(std::chrono::milliseconds limit = 10s);
  void close();
  void reset();  // close with RST
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string buffered_;
};

// A loopback TCP server on a free port, driven step by step by the test. Given a host name, it
// listens at that one port on every address the name resolves to (for `localhost`, 127.0.0.1
// and ::1 where /etc/hosts names both), so a client that dials only the resolver's first
// answer, whichever that is, reaches it.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(const std::string& host = "127.0.0.1");
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;
  int port() const { return port_; }
  std::unique_ptr<PeerConnection> accept(std::chrono::milliseconds limit = 10s);
  void close();

 private:
  std::vector<int> fds_;
  int port_ = 0;
};

// A port that was free a moment ago.
int freePort();

// A loopback port that refuses every connection for as long as this lives: a socket is bound
// to it and never listens. Unlike a port that was free a moment ago, nothing else can start
// listening on it in the meantime.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A child process whose standard output is read line by line; killed when destroyed.
class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> extraEnv = {});
  ~ChildProcess();
  bool waitForLine(std::string_view text, std::chrono::milliseconds limit = 20s);
  std::vector<std::string> lines() const;
  // Writes a line to the child's standard input.
  void sendLine(std::string_view line);
  bool running();
  // Waits until the child has ended and its output has been read to the end: its exit status
  // (128 + the signal for a child that a signal ended), or nullopt while it still runs at the
  // limit.
  std::optional<int> waitExit(std::chrono::milliseconds limit = 20s);
  void terminate();
  // Ends the child at once (SIGKILL): no goodbye to its peers, no files closed in order.
  void kill();
  int pid() const { return pid_; }

 private:
  void readerLoop();
  int pid_ = -1;
  int stdoutFd_ = -1;
  int stdinFd_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool outputEnded_ = false;
  std::optional<int> exitStatus_;
  std::thread reader_;
};

// Path of a peer program built alongside the tests.
std::string peerBinary(std::string_view name);
std::string testDataFile(std::string_view name);

}  // namespace fix::test
