// The end-to-end inbound benchmarks and the report of all of them. This process is the load
// source: a provider of our own that listens on a free loopback port, answers the Logon and
// then sends pre-framed market data snapshots (correct 9 and 10, consecutive 34). Each
// receiver runs in a process of its own, started and stopped here, one at a time, in turn:
//
//   ours queue     bench_rx_gateway: the gateway as the product runs it, every message logged
//                  and every inbound number saved; a consumer thread take()s one record at a
//                  time off the market data queue
//   ours callback  the same gateway, the records delivered to an EventHandler on the reader
//   QuickFIX       bench_rx_quickfix: ThreadedSocketInitiator with FileStore and FileLog
//   QF memory      bench_rx_quickfix --memory: the same with a MemoryStore and no log
//   floor          bench_rx_floor: a bare socket reader that only finds message ends
//
// Throughput: N messages sent as fast as the socket takes them, timed from the first byte sent
// to the last record taken. Latency: a fixed rate for a fixed time, each message stamped with
// its send time (CLOCK_MONOTONIC, shared by every process of the machine) in 262 and 5000;
// each receiver measures stamp to record taken off the queue or to the callback (ours), to
// fromApp (QuickFIX), or to the message's end found (floor). Memory: each receiver's peak
// resident set after the N messages; CPU: the processor time each receiver used. The framing
// benchmark's figures come from bench_inbound_parse's JSON output.
//
// Every process runs under the ordinary scheduler, as it would on a shared machine; with
// --real-time the latency runs use SCHED_FIFO and a processor each instead, which on some
// virtual machines stalls whole rounds, so those figures are never the headline. A latency
// round in which the floor itself was disturbed (its p99 above kDisturbedFactor times the
// median of the floor's p99 over the rounds; with three rounds or more) is reported and set
// aside by that rule, which the report prints.
//
// Order entry: market orders of 1 XAUUSD, buy and sell in turn, sent one at a time (each once
// the previous one's fill has arrived) to provider-sim, which fills them at once. A fresh
// provider-sim per run, so every run starts at sequence number 1. The senders, each in a
// process of its own, in turn, under the normal scheduler:
//
//   ours          bench_order_gateway: SendOrder; fills taken in the onExecutionReport callback
//   QuickFIX      bench_order_quickfix: ThreadedSocketInitiator, FileStore, FileLog, dictionary
//   QF in memory  bench_order_quickfix --memory: the same with a MemoryStore and no log
//   floor         bench_order_floor: a bare socket, the same order bytes by hand, one send()
//
// Each measures, per order, from just before it makes up and sends the order: to the return of
// the send call, which has written the message (order to wire); and to the fill's arrival at
// the application (round trip). When provider-sim does not fill orders, the order runs are
// skipped with the reason.
//
// With --sessions S, ours and the floor receive on S sessions at once, each from a load source
// of its own (a thread and a socket each), N messages per session, or the latency rate on each
// (bench_scale serves many sessions from fewer threads, for the scale table); QuickFIX and the
// order runs are left out. Throughput is every session's records over the time from the first
// byte sent to the last record taken.
//
// System calls: after the rounds, one more throughput run and one paced run (the latency rate,
// at most two seconds) of ours callback, ours queue, QF memory and the floor, each under
// `perf stat -e raw_syscalls:sys_enter` from its logon to its result; the report prints the
// calls per message sent, or "not measured" with the reason where perf is missing or may not
// trace. These runs give no other figure.
//
// Prints the tables, and last the ratios: framing's from the fastest repetitions, every other
// one paired, the median over the rounds of the ratio within each round. A target whose
// rounds' ratios lie on both sides of its bound is named, with their range.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_clock.hpp"
#include "bench_messages.hpp"
#include "load_source.hpp"
#include "wire/framing.hpp"

namespace {

namespace fs = std::filesystem;
using bench::answerLogon;
using bench::Child;
using bench::fail;
using bench::fileTail;
using bench::listenLoopback;
using bench::resultFields;
using bench::spawn;
using bench::StampedMessages;
using bench::waitReadable;
using bench::writeAll;

struct Options {
  std::string binDir;
  std::string workDir;
  std::string dictionary;
  std::vector<std::string> framingJson;  // one file per process that ran the framing benchmark
  int64_t count = 1'000'000;
  int rounds = 3;
  int rate = 20'000;
  int seconds = 10;
  bool smoke = false;
  // For profiling one receiver: the receivers and parts to run, names separated by commas
  // (default all).
  std::string only;
  bool throughput = true;
  bool latency = true;
  // --real-time: the latency runs under SCHED_FIFO, the load source and the receiver each on
  // a processor of its own. Off by default: ordinary scheduling, like any other process.
  bool realTimeLatency = false;
  // How long the queue path's consumer watches the empty queue before it sleeps (us): the
  // product's default, 0, unless --active-wait-us asks for another figure (200, longer than
  // the 50 us between two messages of the latency runs, keeps the consumer awake for the next
  // one). The report prints what the consumer's CPU is either way.
  int activeWaitMicros = 0;
  // Book entries per snapshot (bids and offers together; even).
  int entries = 2;
  // Sessions receiving at once, each from a load source of its own.
  int sessions = 1;
  // Order entry: provider-sim's path (none: not run) and the orders per run.
  std::string providerSim;
  int64_t orders = 2000;
  bool orderEntry = true;
};

enum class Receiver { kOursQueue, kOursCallback, kQuickFix, kQuickFixMemory, kFloor };
constexpr Receiver kReceivers[] = {Receiver::kOursQueue, Receiver::kOursCallback,
                                   Receiver::kQuickFix, Receiver::kQuickFixMemory,
                                   Receiver::kFloor};
constexpr int kReceiverCount = 5;

const char* nameOf(Receiver r) {
  switch (r) {
    case Receiver::kOursQueue:
      return "ours queue";
    case Receiver::kOursCallback:
      return "ours callback";
    case Receiver::kQuickFix:
      return "QuickFIX";
    case Receiver::kQuickFixMemory:
      return "QF memory";
    case Receiver::kFloor:
      return "floor";
  }
  return "?";
}

bool isOurs(Receiver r) {
  return r == Receiver::kOursQueue || r == Receiver::kOursCallback;
}

// A latency round whose floor p99 is above this many times the floor's median p99 was
// disturbed by other work on the machine and is set aside.
constexpr double kDisturbedFactor = 2.0;

struct RunResult {
  bool ok = false;
  std::string error;
  int64_t received = 0;
  int64_t firstNanos = 0;
  int64_t lastNanos = 0;
  int64_t hwmKiB = 0;
  int64_t p50 = 0, p99 = 0, p999 = 0;
  int64_t loggedMessages = -1;   // ours only: "Received from" lines in its standard error
  int64_t cpuNanos = 0;          // the receiver's processor time
  int64_t consumerCpuNanos = 0;  // ours queue: its consumer thread's
  int64_t wallNanos = 0;         // from the receiver's start to its result
  // With Traffic::countSyscalls: the receiver's system calls over the traffic, or why not.
  std::optional<int64_t> syscalls;
  std::string syscallsNote;

  double perSecond() const {
    return lastNanos > firstNanos
               ? static_cast<double>(received) * 1e9 / static_cast<double>(lastNanos - firstNanos)
               : 0;
  }
};

// ----- the load source's traffic

// The throughput run's messages, framed once and sent unchanged to every receiver.
std::string throughputStream(int64_t count, int entries) {
  std::string out;
  std::string first = bench::stampedSnapshot(2, 1710513005123456789, 0, entries);
  out.reserve(static_cast<size_t>(count) * (first.size() + 4));
  for (int64_t i = 0; i < count; ++i)
    out += bench::stampedSnapshot(2 + i, 1710513005123456789 + i, static_cast<int>(i), entries);
  return out;
}

// With --real-time only: SCHED_FIFO (lowest priority) for the latency runs, the load source
// and each receiver alike. It keeps other work on the machine from delaying a woken receiver
// by a scheduler tick, but on some virtual machines it stalls whole rounds for tens of
// milliseconds, so its figures are never the headline. False when not permitted: the runs
// then use the ordinary scheduler.
bool useRealTime(bool on) {
  sched_param param{};
  param.sched_priority = on ? 1 : 0;
  return ::sched_setscheduler(0, on ? SCHED_FIFO : SCHED_OTHER, &param) == 0;
}

// With --real-time, the latency runs also keep the load source to one processor and the
// receiver, all its threads, to another; the same for every receiver. A receiver whose threads
// hand work to each other then wakes the other thread on its own processor, rather than on a
// sleeping processor that this virtual machine must first wake (a wake-up across processors
// has a tail of about 100 us here). Empty when fewer than two processors are allowed.
struct CpuSplit {
  cpu_set_t all{};
  cpu_set_t source{};
  cpu_set_t receiver{};
  bool usable = false;

  CpuSplit() {
    if (::sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < 2) return;
    CPU_ZERO(&source);
    CPU_ZERO(&receiver);
    int found = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && found < 2; ++cpu) {
      if (!CPU_ISSET(cpu, &all)) continue;
      CPU_SET(cpu, found == 0 ? &source : &receiver);
      ++found;
    }
    usable = true;
  }
};

const CpuSplit& cpuSplit() {
  static const CpuSplit split;
  return split;
}

// Parses "RESULT key=value ..." into `r`.
bool parseResult(const std::string& line, RunResult& r) {
  std::optional<std::map<std::string, int64_t>> fields = resultFields(line);
  if (!fields) return false;
  std::map<std::string, int64_t>& v = *fields;
  r.received = v["received"];
  r.lastNanos = v["last_ns"];
  r.hwmKiB = v["hwm_kib"];
  r.p50 = v["p50_ns"];
  r.p99 = v["p99_ns"];
  r.p999 = v["p999_ns"];
  r.cpuNanos = v["cpu_ns"];
  r.consumerCpuNanos = v["consumer_cpu_ns"];
  return true;
}

int64_t countLines(const std::string& path, std::string_view text) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  int64_t n = 0;
  while (std::getline(in, line))
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

// A file's first line that is not empty, for a reason printed in the report.
std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (line.find_first_not_of(" \t") != std::string::npos) return line.substr(0, 160);
  return "no message";
}

// ----- system calls of a receiver

// Counts the system calls every thread of a running process makes between start() and stop(),
// with `perf stat` on the raw_syscalls:sys_enter tracepoint, which costs the process far less
// than strace's stop at every call would, so the receiver keeps its pace. perf starts with the
// count off and turns it on and off when told through its control FIFO, answering each with
// an ack: the count covers exactly the span between the two. Where perf is missing, or not
// permitted to trace, the count is nullopt with the reason, and the report says "not measured".
class SyscallCounter {
 public:
  SyscallCounter(pid_t pid, const std::string& dir) : dir_(dir) {
    const std::string perf = findPerf();
    if (perf.empty()) {
      reason_ = "no perf on PATH";
      return;
    }
    const std::string ctl = dir + "/perf-ctl", ack = dir + "/perf-ack";
    ::unlink(ctl.c_str());
    ::unlink(ack.c_str());
    if (::mkfifo(ctl.c_str(), 0600) != 0 || ::mkfifo(ack.c_str(), 0600) != 0) {
      reason_ = std::string("mkfifo: ") + std::strerror(errno);
      return;
    }
    // Read and write ends both ours, so that neither open waits for perf.
    ctl_ = ::open(ctl.c_str(), O_RDWR | O_CLOEXEC);
    ack_ = ::open(ack.c_str(), O_RDWR | O_CLOEXEC);
    perf_ = spawn({perf, "stat", "-e", "raw_syscalls:sys_enter", "-x", ",", "-o", outPath(), "-D",
                   "-1", "--control", "fifo:" + ctl + "," + ack, "-p", std::to_string(pid)},
                  dir + "/perf.log", dir, nullptr);
  }
  ~SyscallCounter() {
    if (perf_.pid > 0) ::kill(perf_.pid, SIGINT);
    perf_.reap(5'000);
    if (ctl_ >= 0) ::close(ctl_);
    if (ack_ >= 0) ::close(ack_);
  }
  SyscallCounter(const SyscallCounter&) = delete;
  SyscallCounter& operator=(const SyscallCounter&) = delete;

  bool start() { return command("enable"); }

  // The calls counted since start(), or nullopt; reason() then says why.
  std::optional<int64_t> stop() {
    if (!command("disable")) return std::nullopt;
    ::kill(perf_.pid, SIGINT);
    perf_.reap(5'000);
    std::ifstream in(outPath());
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("raw_syscalls:sys_enter") == std::string::npos) continue;
      if (line.empty() || line[0] < '0' || line[0] > '9') break;  // "<not counted>" and such
      return std::atoll(line.c_str());
    }
    reason_ = "perf counted nothing: " + firstLine(dir_ + "/perf.log");
    return std::nullopt;
  }
  const std::string& reason() const { return reason_; }

 private:
  static std::string findPerf() {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
      const size_t colon = std::min(dirs.find(':'), dirs.size());
      std::string candidate = std::string(dirs.substr(0, colon)) + "/perf";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      dirs.remove_prefix(std::min(colon + 1, dirs.size()));
    }
    return {};
  }
  std::string outPath() const { return dir_ + "/perf-stat.csv"; }
  // Sends a command and waits for perf's ack; false, with the reason, when none comes.
  bool command(const char* what) {
    if (!reason_.empty()) return false;
    const std::string text = std::string(what) + "\n";
    char buf[16];
    if (::write(ctl_, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        !waitReadable(ack_, 10'000) || ::read(ack_, buf, sizeof buf) <= 0) {
      reason_ = "perf did not answer: " + firstLine(dir_ + "/perf.log");
      return false;
    }
    return true;
  }

  std::string dir_;
  std::string reason_;
  int ctl_ = -1, ack_ = -1;
  Child perf_;
};

// ----- one run of one receiver

struct Traffic {
  const std::string* bulk = nullptr;              // throughput: every message, sent at once
  std::vector<StampedMessages>* paced = nullptr;  // latency: a copy per session, at the rate below
  int rate = 0;
  int64_t count = 0;  // per session
  int64_t skip = 0;   // latency samples of each session left out as warm-up
  // Counts the receiver's system calls from its logon to its result (perf stat).
  bool countSyscalls = false;
};

RunResult runOnce(const Options& o, Receiver who, const Traffic& traffic, const std::string& tag) {
  RunResult r;
  const bool latency = traffic.paced != nullptr;
  const std::string dir = o.workDir + "/" + tag;
  fs::remove_all(dir);
  fs::create_directories(dir);
  const size_t sessions = static_cast<size_t>(o.sessions);
  std::vector<int> ports(sessions), listeners(sessions);
  for (size_t i = 0; i < sessions; ++i) listeners[i] = listenLoopback(ports[i]);

  std::vector<std::string> argv;
  const std::string count = std::to_string(traffic.count);
  switch (who) {
    case Receiver::kOursQueue:
    case Receiver::kOursCallback:
      argv = {o.binDir + "/bench_rx_gateway",
              "--count",
              count,
              "--store",
              dir + "/store",
              "--path",
              who == Receiver::kOursQueue ? "queue" : "callback",
              "--active-wait-us",
              std::to_string(o.activeWaitMicros)};
      break;
    case Receiver::kQuickFix:
    case Receiver::kQuickFixMemory:
      argv = {
          o.binDir + "/bench_rx_quickfix", "--count", count, "--dir", dir, "--dict", o.dictionary};
      if (who == Receiver::kQuickFixMemory) argv.push_back("--memory");
      break;
    case Receiver::kFloor:
      argv = {o.binDir + "/bench_rx_floor", "--count", count};
      break;
  }
  for (int port : ports) {
    argv.push_back("--port");
    argv.push_back(std::to_string(port));
  }
  const bool realTime = latency && o.realTimeLatency && useRealTime(true);
  if (latency) {
    argv.push_back("--latency");
    argv.push_back("--skip");
    argv.push_back(std::to_string(traffic.skip));
  }
  const std::string stderrPath = dir + "/stderr.log";
  const bool pinned = latency && o.realTimeLatency && cpuSplit().usable;
  if (pinned) ::sched_setaffinity(0, sizeof(cpu_set_t), &cpuSplit().source);
  // The receiver inherits the scheduling of this thread.
  const int64_t started = bench::monotonicNanos();
  Child child = spawn(argv, stderrPath, dir, pinned ? &cpuSplit().receiver : nullptr);

  // The sessions log on one after the other, in the order of their ports.
  std::vector<int> fds;
  std::string connectError;
  for (size_t i = 0; i < sessions && connectError.empty(); ++i) {
    int fd = -1;
    if (waitReadable(listeners[i], 30'000))
      fd = ::accept4(listeners[i], nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      connectError = "the receiver did not connect";
      break;
    }
    fds.push_back(fd);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (!answerLogon(fd)) connectError = "no Logon from the receiver";
  }
  for (int listener : listeners) ::close(listener);
  if (!connectError.empty()) {
    r.error = connectError;
    for (int fd : fds) ::close(fd);
    child.reap(0);
    return r;
  }
  // Whatever the receiver sends from now on (heartbeats, its Logout) is read and dropped, so
  // that it never waits on a full socket.
  std::vector<std::thread> drains;
  for (int fd : fds)
    drains.emplace_back([fd] {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });

  std::optional<SyscallCounter> counter;
  if (traffic.countSyscalls) {
    counter.emplace(child.pid, dir);
    if (!counter->start()) r.syscallsNote = counter->reason();
  }

  // Each session's traffic, on the thread that calls it.
  const int64_t start = bench::monotonicNanos() + (latency ? 1'000'000 : 0);
  auto send = [&](size_t session) {
    const int fd = fds[session];
    if (!latency) return writeAll(fd, *traffic.bulk);
    StampedMessages& paced = (*traffic.paced)[session];
    const int64_t period = 1'000'000'000 / traffic.rate;
    // The sessions' messages take turns, evenly spaced, rather than arriving together.
    const int64_t phase = period * static_cast<int64_t>(session) / static_cast<int64_t>(sessions);
    bool ok = true;
    for (size_t i = 0; i < paced.size() && ok; ++i) {
      int64_t due = start + phase + static_cast<int64_t>(i) * period;
      timespec ts{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
      while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
      }
      ok = writeAll(fd, paced.stamp(i, bench::monotonicNanos()));
    }
    return ok;
  };
  r.firstNanos = start;
  bool sent = true;
  if (sessions == 1) {
    sent = send(0);
  } else {
    std::vector<char> sessionSent(sessions, 0);
    std::vector<std::thread> sources;
    for (size_t i = 0; i < sessions; ++i)
      sources.emplace_back([&, i] { sessionSent[i] = send(i) ? 1 : 0; });
    for (std::thread& t : sources) t.join();
    sent = std::all_of(sessionSent.begin(), sessionSent.end(), [](char ok) { return ok != 0; });
  }

  const int limitMillis = latency ? 60'000 : 900'000;
  std::optional<std::string> line;
  while (sent && (line = child.readLine(limitMillis))) {
    if (parseResult(*line, r)) break;
  }
  r.wallNanos = bench::monotonicNanos() - started;
  if (counter && r.syscallsNote.empty()) {
    r.syscalls = counter->stop();
    if (!r.syscalls) r.syscallsNote = counter->reason();
  }
  counter.reset();
  for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
  for (std::thread& t : drains) t.join();
  for (int fd : fds) ::close(fd);
  child.reap(15'000);
  if (realTime) useRealTime(false);
  if (pinned) ::sched_setaffinity(0, sizeof(cpu_set_t), &cpuSplit().all);

  if (!sent) {
    r.error = "the receiver went away during the run";
  } else if (!line) {
    r.error = "no result from the receiver";
  } else {
    r.ok = true;
  }
  if (isOurs(who)) {
    // Every message logged in full: one line per session for the Logon answer, one per
    // message.
    const int64_t expected = traffic.count * o.sessions;
    r.loggedMessages =
        countLines(stderrPath, "[FIX] Received from ORLEQ Market Data Feed: ") - o.sessions;
    if (r.ok && r.loggedMessages != expected) {
      r.ok = false;
      r.error = fmt::format("{} of {} messages logged", r.loggedMessages, expected);
    }
  }
  if (!r.ok) r.error += "; its standard error ends with:\n" + fileTail(stderrPath);
  fs::remove_all(dir);
  return r;
}

// ----- order entry

enum class Sender { kOurs, kQuickFix, kQuickFixMemory, kFloor };
constexpr Sender kSenders[] = {Sender::kOurs, Sender::kQuickFix, Sender::kQuickFixMemory,
                               Sender::kFloor};
constexpr int kSenderCount = 4;

const char* nameOf(Sender s) {
  switch (s) {
    case Sender::kOurs:
      return "ours";
    case Sender::kQuickFix:
      return "QuickFIX";
    case Sender::kQuickFixMemory:
      return "QF memory";
    case Sender::kFloor:
      return "floor";
  }
  return "?";
}

struct OrderResult {
  bool ok = false;
  // provider-sim filled no order: the benchmark cannot run against it; `error` says why.
  bool noFill = false;
  std::string error;
  int64_t filled = 0;
  int64_t wireP50 = 0, wireP99 = 0, roundTripP50 = 0, roundTripP99 = 0;
};

// The orders left out of the figures as warm-up: the first tenth, at most 200.
int64_t orderWarmUp(int64_t orders) {
  return std::min<int64_t>(orders / 10, 200);
}

// provider-sim on a free loopback port, for one run. Its quotes go only to subscribers, and no
// sender subscribes.
class ProviderSim {
 public:
  ProviderSim(const Options& o, const std::string& dir) {
    child_ = spawn({o.providerSim, "--port", "0", "--rate", "1"}, dir + "/provider-sim.log", dir,
                   nullptr);
    const std::string ready = "provider-sim listening on 127.0.0.1:";
    std::optional<std::string> line = child_.readLine(30'000);
    if (line && line->rfind(ready, 0) == 0) port_ = std::atoi(line->c_str() + ready.size());
    // It prints two lines per order: read and dropped, so that it never waits on a full pipe.
    drain_ = std::thread([fd = child_.out] {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });
  }
  ~ProviderSim() {
    // SIGTERM logs its sessions out; once it has ended, the drain reads the pipe's end.
    ::kill(child_.pid, SIGTERM);
    const int fd = child_.out;
    child_.out = -1;
    child_.reap(5'000);
    drain_.join();
    ::close(fd);
  }
  ProviderSim(const ProviderSim&) = delete;
  ProviderSim& operator=(const ProviderSim&) = delete;

  // 0 when it did not come up.
  int port() const { return port_; }

 private:
  Child child_;
  std::thread drain_;
  int port_ = 0;
};

OrderResult runOrders(const Options& o, Sender who, const std::string& tag) {
  OrderResult r;
  const std::string dir = o.workDir + "/" + tag;
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::optional<ProviderSim> sim;
  sim.emplace(o, dir);
  const int port = sim->port();
  if (port <= 0) {
    sim.reset();
    r.error = "provider-sim did not start; its standard error ends with:\n" +
              fileTail(dir + "/provider-sim.log");
    fs::remove_all(dir);
    return r;
  }

  const std::string portText = std::to_string(port);
  const std::string orders = std::to_string(o.orders);
  const std::string skip = std::to_string(orderWarmUp(o.orders));
  std::vector<std::string> argv;
  if (who == Sender::kOurs) {
    argv = {o.binDir + "/bench_order_gateway",
            "--port",
            portText,
            "--orders",
            orders,
            "--skip",
            skip,
            "--store",
            dir + "/store"};
  } else if (who == Sender::kFloor) {
    argv = {
        o.binDir + "/bench_order_floor", "--port", portText, "--orders", orders, "--skip", skip};
  } else {
    argv = {o.binDir + "/bench_order_quickfix",
            "--port",
            portText,
            "--orders",
            orders,
            "--skip",
            skip,
            "--dir",
            dir,
            "--dict",
            o.dictionary};
    if (who == Sender::kQuickFixMemory) argv.push_back("--memory");
  }
  const std::string stderrPath = dir + "/stderr.log";
  Child child = spawn(argv, stderrPath, dir, nullptr);

  std::string noFill, failure;
  std::optional<std::map<std::string, int64_t>> fields;
  // A sender prints nothing until it is done; each order waits at most 10 s for its fill.
  while (std::optional<std::string> line = child.readLine(300'000)) {
    if (line->rfind("NOFILL ", 0) == 0) noFill = line->substr(7);
    if (line->rfind("FAILED ", 0) == 0) failure = line->substr(7);
    if ((fields = resultFields(*line))) break;
  }
  child.reap(15'000);
  sim.reset();

  if (fields) {
    r.filled = (*fields)["filled"];
    r.wireP50 = (*fields)["wire_p50_ns"];
    r.wireP99 = (*fields)["wire_p99_ns"];
    r.roundTripP50 = (*fields)["rt_p50_ns"];
    r.roundTripP99 = (*fields)["rt_p99_ns"];
  }
  if (fields && r.filled == o.orders) {
    r.ok = true;
  } else if (fields && r.filled == 0 && !noFill.empty()) {
    r.noFill = true;
    r.error = noFill;
  } else {
    r.error = !failure.empty() ? failure
              : !noFill.empty()
                  ? fmt::format("{} (after {} fills)", noFill, r.filled)
                  : std::string(fields ? "not every order filled" : "no result from the sender");
    r.error += "; its standard error ends with:\n" + fileTail(stderrPath);
  }
  fs::remove_all(dir);
  return r;
}

// ----- figures

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Framing {
  // One process's figures: the fastest repetition of each benchmark in it.
  struct Part {
    std::string label;
    double ours = 0, quickfix = 0, floor = 0;
  };
  // The fastest repetition of each over every process, and the median of all repetitions.
  double ours = 0, quickfix = 0, floor = 0;
  double oursMedian = 0, quickfixMedian = 0, floorMedian = 0;
  // Ours through the session options' checks with all of them off, with book_depth = 10, and
  // with validate: the fastest repetition of each.
  double optionsOff = 0, withBook = 0, validated = 0;
  int repetitions = 0;
  std::vector<Part> parts;
  bool ok = false;
};

// Google Benchmark's JSON, every repetition of each benchmark in it; the figure is the
// ns_per_msg counter. The framing is measured by its fastest repetition: on a shared virtual
// machine the same binary runs up to twice as slow for seconds at a time, as does QuickFIX's
// parse, while the memchr floor does not move, so a median measures the neighbours as much as
// the code. A repetition can only be slowed by other work, never sped up by it. The slow spells
// belong to a processor (by all appearances one whose core other work shares) and can last
// longer than a whole framing run, so the repetitions come from several processes, each on
// a processor of its own in turn: one file each, its stem naming it.
Framing readFraming(const std::vector<std::string>& paths) {
  Framing f;
  std::map<std::string, std::vector<double>> runs;
  auto fastestOf = [](const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
  };
  for (const std::string& path : paths) {
    std::ifstream in(path);
    if (!in) return f;
    nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.contains("benchmarks")) return f;
    std::map<std::string, std::vector<double>> own;
    for (const auto& b : j["benchmarks"]) {
      if (!b.contains("ns_per_msg") || b.contains("aggregate_name")) continue;
      const std::string name = b.value("run_name", b.value("name", ""));
      own[name].push_back(b["ns_per_msg"].get<double>() * 1e9);  // an inverted rate: s per msg
    }
    std::string label = fs::path(path).stem().string();
    std::replace(label.begin(), label.end(), '-', ' ');
    f.parts.push_back({label, fastestOf(own["BM_Ours"]), fastestOf(own["BM_QuickFIX"]),
                       fastestOf(own["BM_MemchrFloor"])});
    for (auto& [name, v] : own) runs[name].insert(runs[name].end(), v.begin(), v.end());
  }
  f.ours = fastestOf(runs["BM_Ours"]);
  f.quickfix = fastestOf(runs["BM_QuickFIX"]);
  f.floor = fastestOf(runs["BM_MemchrFloor"]);
  f.oursMedian = median(runs["BM_Ours"]);
  f.quickfixMedian = median(runs["BM_QuickFIX"]);
  f.floorMedian = median(runs["BM_MemchrFloor"]);
  f.optionsOff = fastestOf(runs["BM_OursOptionsOff"]);
  f.withBook = fastestOf(runs["BM_OursWithBook"]);
  f.validated = fastestOf(runs["BM_OursValidated"]);
  f.repetitions = static_cast<int>(runs["BM_Ours"].size());
  f.ok = f.ours > 0 && f.quickfix > 0 && f.floor > 0;
  return f;
}

// Each receiver's name and its figure, in the order measured.
using SyscallFigures = std::vector<std::pair<std::string, std::string>>;

// The system calls per message of ours callback, ours queue, QF memory and the floor, in that
// order, in one more run each under perf stat: the throughput run's traffic (`paced` null) or
// the paced one's. Each figure is the count over the messages sent, or "not measured" with
// the reason.
template <typename Wanted>
SyscallFigures countSyscalls(const Options& o, const Wanted& wanted, const std::string& bulk,
                             std::vector<StampedMessages>* paced, int64_t count) {
  SyscallFigures figures;
  constexpr Receiver kCounted[] = {Receiver::kOursCallback, Receiver::kOursQueue,
                                   Receiver::kQuickFixMemory, Receiver::kFloor};
  for (Receiver who : kCounted) {
    if (!wanted(nameOf(who))) continue;
    Traffic t;
    t.countSyscalls = true;
    if (paced != nullptr) {
      t.paced = paced;
      t.rate = o.rate;
      t.count = static_cast<int64_t>((*paced)[0].size());
      t.skip = std::min<int64_t>(t.count / 10, o.rate);
    } else {
      t.bulk = &bulk;
      t.count = count;
    }
    RunResult r = runOnce(o, who, t, paced != nullptr ? "syscalls-paced" : "syscalls-tput");
    const int64_t messages = t.count * o.sessions;
    if (!r.ok)
      figures.emplace_back(nameOf(who), "not measured (the run failed)");
    else if (!r.syscalls)
      figures.emplace_back(nameOf(who), "not measured (" + r.syscallsNote + ")");
    else
      figures.emplace_back(
          nameOf(who),
          fmt::format("{:.2f}", static_cast<double>(*r.syscalls) /
                                    static_cast<double>(std::max<int64_t>(1, messages))));
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--bin") o.binDir = next();
    if (a == "--work") o.workDir = next();
    if (a == "--dict") o.dictionary = next();
    if (a == "--framing-json") o.framingJson.push_back(next());
    if (a == "--count") o.count = std::atoll(next().c_str());
    if (a == "--rounds") o.rounds = std::atoi(next().c_str());
    if (a == "--rate") o.rate = std::atoi(next().c_str());
    if (a == "--seconds") o.seconds = std::atoi(next().c_str());
    if (a == "--smoke") o.smoke = true;
    if (a == "--only") o.only = next();
    if (a == "--no-throughput") o.throughput = false;
    if (a == "--no-latency") o.latency = false;
    if (a == "--real-time") o.realTimeLatency = true;
    if (a == "--active-wait-us") o.activeWaitMicros = std::atoi(next().c_str());
    if (a == "--entries") o.entries = std::max(2, std::atoi(next().c_str()) / 2 * 2);
    if (a == "--sessions") o.sessions = std::max(1, std::atoi(next().c_str()));
    if (a == "--provider-sim") o.providerSim = next();
    if (a == "--orders") o.orders = std::atoll(next().c_str());
    if (a == "--no-orders") o.orderEntry = false;
  }
  if (o.binDir.empty() || o.workDir.empty() || o.dictionary.empty())
    fail(
        "usage: bench_inbound --bin DIR --work DIR --dict FIX44.xml [--framing-json FILE]... "
        "[--count N] [--rounds R] [--rate R] [--seconds S] [--entries E] [--sessions S] "
        "[--active-wait-us W] [--real-time] [--provider-sim PATH] [--orders N] [--only NAMES] "
        "[--smoke]");
  ::signal(SIGPIPE, SIG_IGN);
  // Under --real-time the load source and every receiver (they inherit it) also run at the
  // highest nice level allowed; by default all of them run as any other process does.
  if (o.realTimeLatency) ::setpriority(PRIO_PROCESS, 0, -20);
  // QuickFIX's receiver speaks one session; several sessions are for ours and the floor.
  if (o.sessions > 1) o.orderEntry = false;
  auto wanted = [&](std::string_view name) {
    if (o.sessions > 1 &&
        (name == nameOf(Receiver::kQuickFix) || name == nameOf(Receiver::kQuickFixMemory)))
      return false;
    return o.only.empty() || o.only.find(name) != std::string::npos;
  };
  // Sleeps of the paced sender end on time, not up to 50 us late.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  fs::create_directories(o.workDir);

  std::printf("load source: framing %lld throughput messages and %d latency messages...\n",
              static_cast<long long>(o.count), o.rate * o.seconds);
  std::fflush(stdout);
  const std::string bulk = throughputStream(o.count, o.entries);
  std::vector<StampedMessages> paced(static_cast<size_t>(o.sessions),
                                     StampedMessages(int64_t{o.rate} * o.seconds, o.entries));

  std::map<Receiver, std::vector<RunResult>> tput;
  // The same by round: a ratio is taken within each round, whose receivers ran minutes apart
  // at most, and the median of those is the run's (see pairedRatio).
  std::vector<std::map<Receiver, RunResult>> tputByRound(static_cast<size_t>(o.rounds));
  // Latency results by round, so that a disturbed round can be set aside for every receiver.
  std::vector<std::map<Receiver, RunResult>> latByRound(static_cast<size_t>(o.rounds));
  bool failed = false;
  auto report = [&](const char* what, int round, Receiver who, const RunResult& r) {
    if (!r.ok) {
      std::printf("round %d %-10s %-13s FAILED: %s\n", round + 1, what, nameOf(who),
                  r.error.c_str());
      failed = true;
      return;
    }
    std::string extra;
    if (r.loggedMessages >= 0) extra = fmt::format(" logged={}", r.loggedMessages);
    if (who == Receiver::kOursQueue && std::string_view(what) != "throughput")
      extra +=
          fmt::format(" consumer CPU={:.0f}%", 100.0 * static_cast<double>(r.consumerCpuNanos) /
                                                   static_cast<double>(r.wallNanos));
    if (std::string_view(what) == "throughput") {
      std::printf(
          "round %d %-10s %-13s %10.0f msg/s  received=%lld  peak=%.1f MiB  CPU=%.0f ns/msg%s\n",
          round + 1, what, nameOf(who), r.perSecond(), static_cast<long long>(r.received),
          static_cast<double>(r.hwmKiB) / 1024,
          static_cast<double>(r.cpuNanos) / static_cast<double>(std::max<int64_t>(1, r.received)),
          extra.c_str());
    } else {
      std::printf("round %d %-10s %-13s p50=%.1f us p99=%.1f us p99.9=%.1f us received=%lld%s\n",
                  round + 1, what, nameOf(who), static_cast<double>(r.p50) / 1e3,
                  static_cast<double>(r.p99) / 1e3, static_cast<double>(r.p999) / 1e3,
                  static_cast<long long>(r.received), extra.c_str());
    }
    std::fflush(stdout);
  };

  std::map<Sender, std::vector<OrderResult>> orderRuns;
  std::vector<std::map<Sender, OrderResult>> ordersByRound(static_cast<size_t>(o.rounds));
  std::string ordersSkipped;
  if (!o.orderEntry) {
    ordersSkipped = "not asked for";
  } else if (o.providerSim.empty()) {
    ordersSkipped = "no provider-sim given (--provider-sim)";
  } else if (o.orders <= 0) {
    ordersSkipped = "no orders to send";
  }
  auto reportOrders = [&](int round, Sender who, const OrderResult& r) {
    if (!r.ok) {
      std::printf("round %d %-10s %-9s FAILED: %s\n", round + 1, "orders", nameOf(who),
                  r.error.c_str());
      failed = true;
    } else {
      std::printf(
          "round %d %-10s %-9s to wire p50=%.1f us p99=%.1f us, round trip p50=%.1f us "
          "p99=%.1f us, filled=%lld\n",
          round + 1, "orders", nameOf(who), static_cast<double>(r.wireP50) / 1e3,
          static_cast<double>(r.wireP99) / 1e3, static_cast<double>(r.roundTripP50) / 1e3,
          static_cast<double>(r.roundTripP99) / 1e3, static_cast<long long>(r.filled));
    }
    std::fflush(stdout);
  };

  for (int round = 0; round < o.rounds; ++round) {
    // Each round starts with another receiver, so that none always runs first.
    for (int k = 0; k < kReceiverCount && o.throughput; ++k) {
      Receiver who = kReceivers[(round + k) % kReceiverCount];
      if (!wanted(nameOf(who))) continue;
      Traffic t;
      t.bulk = &bulk;
      t.count = o.count;
      RunResult r = runOnce(o, who, t, fmt::format("tput-{}-{}", round, k));
      report("throughput", round, who, r);
      if (r.ok) {
        tput[who].push_back(r);
        tputByRound[static_cast<size_t>(round)][who] = r;
      }
    }
    for (int k = 0; k < kReceiverCount && o.latency; ++k) {
      Receiver who = kReceivers[(round + k) % kReceiverCount];
      if (!wanted(nameOf(who))) continue;
      Traffic t;
      t.paced = &paced;
      t.rate = o.rate;
      t.count = static_cast<int64_t>(paced[0].size());
      t.skip = std::min<int64_t>(t.count / 10, o.rate);  // the first tenth, at most a second
      RunResult r = runOnce(o, who, t, fmt::format("lat-{}-{}", round, k));
      report("latency", round, who, r);
      if (r.ok) latByRound[static_cast<size_t>(round)][who] = r;
    }
    for (int k = 0; k < kSenderCount && ordersSkipped.empty(); ++k) {
      Sender who = kSenders[(round + k) % kSenderCount];
      if (!wanted(nameOf(who))) continue;
      OrderResult r = runOrders(o, who, fmt::format("orders-{}-{}", round, k));
      if (r.noFill) {
        ordersSkipped =
            fmt::format("provider-sim filled no order of {} ({})", nameOf(who), r.error);
        std::printf("round %d %-10s %-9s skipped: %s\n", round + 1, "orders", nameOf(who),
                    ordersSkipped.c_str());
        std::fflush(stdout);
        break;
      }
      reportOrders(round, who, r);
      if (r.ok) {
        orderRuns[who].push_back(r);
        ordersByRound[static_cast<size_t>(round)][who] = r;
      }
    }
  }

  // System calls per message: one more run of each of these receivers, apart from the rounds'
  // figures, under perf stat; a throughput run and a paced one at the latency rate for at most
  // two seconds.
  const int countedSeconds = std::min(o.seconds, 2);
  std::vector<StampedMessages> countedPaced(
      static_cast<size_t>(o.sessions),
      StampedMessages(int64_t{o.rate} * countedSeconds, o.entries));
  const SyscallFigures syscallsTput =
      o.throughput ? countSyscalls(o, wanted, bulk, nullptr, o.count) : SyscallFigures{};
  const SyscallFigures syscallsPaced =
      o.latency ? countSyscalls(o, wanted, bulk, &countedPaced, 0) : SyscallFigures{};

  // The disturbed-round rule: a latency round whose floor p99 is above kDisturbedFactor times
  // the median of the floor's p99 over all rounds is set aside, for every receiver alike.
  std::vector<double> floorP99s;
  for (const auto& round : latByRound) {
    auto it = round.find(Receiver::kFloor);
    if (it != round.end()) floorP99s.push_back(static_cast<double>(it->second.p99));
  }
  const double floorTypical = median(floorP99s);
  std::vector<int> setAside;
  std::map<Receiver, std::vector<RunResult>> lat;
  std::vector<std::map<Receiver, RunResult>> latKept;
  for (size_t round = 0; round < latByRound.size(); ++round) {
    auto it = latByRound[round].find(Receiver::kFloor);
    if (it != latByRound[round].end() && floorP99s.size() >= 3 &&
        static_cast<double>(it->second.p99) > kDisturbedFactor * floorTypical) {
      setAside.push_back(static_cast<int>(round) + 1);
      continue;
    }
    for (const auto& [who, r] : latByRound[round]) lat[who].push_back(r);
    latKept.push_back(latByRound[round]);
  }

  auto med = [](const std::vector<RunResult>& runs, auto field) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(field(r));
    return median(v);
  };
  std::map<Receiver, double> mps, p50, p99, p999, mib, cpuPerMessage, cpuShare, consumerShare;
  for (Receiver who : kReceivers) {
    mps[who] = med(tput[who], [](const RunResult& r) { return r.perSecond(); });
    p50[who] = med(lat[who], [](const RunResult& r) { return static_cast<double>(r.p50) / 1e3; });
    p99[who] = med(lat[who], [](const RunResult& r) { return static_cast<double>(r.p99) / 1e3; });
    p999[who] = med(lat[who], [](const RunResult& r) { return static_cast<double>(r.p999) / 1e3; });
    cpuPerMessage[who] = med(tput[who], [](const RunResult& r) {
      return static_cast<double>(r.cpuNanos) /
             static_cast<double>(std::max<int64_t>(1, r.received));
    });
    // Of one processor, over the latency run (the receiver's start to its result).
    cpuShare[who] = med(lat[who], [](const RunResult& r) {
      return 100.0 * static_cast<double>(r.cpuNanos) /
             static_cast<double>(std::max<int64_t>(1, r.wallNanos));
    });
    consumerShare[who] = med(lat[who], [](const RunResult& r) {
      return 100.0 * static_cast<double>(r.consumerCpuNanos) /
             static_cast<double>(std::max<int64_t>(1, r.wallNanos));
    });
    double peak = 0;
    for (const auto& r : tput[who]) peak = std::max(peak, static_cast<double>(r.hwmKiB) / 1024);
    mib[who] = peak;
  }
  const Framing fr = readFraming(o.framingJson);
  if (!o.framingJson.empty() && !fr.ok) {
    std::printf("framing: no figures in %s\n",
                fmt::format("{}", fmt::join(o.framingJson, ", ")).c_str());
    failed = true;
  }

  const Receiver kQueue = Receiver::kOursQueue, kCallback = Receiver::kOursCallback,
                 kQF = Receiver::kQuickFix, kQFMem = Receiver::kQuickFixMemory,
                 kFloor = Receiver::kFloor;
  std::printf(
      "\nInbound path (medians of %d round%s; %sN = %lld; latency at %d msg/s for %d s; %d book "
      "entries, %zu bytes per snapshot; %s)\n",
      o.rounds, o.rounds == 1 ? "" : "s",
      o.sessions > 1
          ? fmt::format("{} sessions at once, each from its own load source; per session: ",
                        o.sessions)
                .c_str()
          : "",
      static_cast<long long>(o.count), o.rate, o.seconds, o.entries,
      o.count > 0 ? bulk.size() / static_cast<size_t>(o.count) : 0,
      o.realTimeLatency ? "latency under SCHED_FIFO (--real-time): not the headline"
                        : "ordinary scheduling");
  std::printf(
      "  ours queue:    gateway, file store, every message logged, every inbound number saved; "
      "a consumer take()s one record at a time (the product's adaptive wait; active wait %d us)\n"
      "  ours callback: the same gateway; records to an EventHandler on the session's reader\n"
      "  QuickFIX:      ThreadedSocketInitiator, FileStore, FileLog, FIX 4.4 dictionary; fromApp\n"
      "  QF memory:     the same with a MemoryStore and no log\n"
      "  floor:         a bare socket reader that only finds message ends\n",
      o.activeWaitMicros);
  std::printf("%-32s %11s %11s %11s %11s %11s\n", "", "ours queue", "ours callbk", "QuickFIX",
              "QF memory", "floor");
  auto row = [&](const char* name, std::map<Receiver, double>& v, const char* figureFormat) {
    std::printf("%-32s", name);
    for (Receiver who : kReceivers)
      std::printf(" %11s", fmt::format(fmt::runtime(figureFormat), v[who]).c_str());
    std::printf("\n");
  };
  std::map<Receiver, double> framing = {{kQueue, fr.ours},
                                        {kCallback, fr.ours},
                                        {kQF, fr.quickfix},
                                        {kQFMem, fr.quickfix},
                                        {kFloor, fr.floor}};
  std::map<Receiver, double> framingMedian = {{kQueue, fr.oursMedian},
                                              {kCallback, fr.oursMedian},
                                              {kQF, fr.quickfixMedian},
                                              {kQFMem, fr.quickfixMedian},
                                              {kFloor, fr.floorMedian}};
  const std::string framingName =
      fmt::format("framing, ns/msg, fastest of {}", std::max(fr.repetitions, 1));
  row(framingName.c_str(), framing, "{:.1f}");
  row("framing, ns/msg, median", framingMedian, "{:.1f}");
  row("throughput, messages per second", mps, "{:.0f}");
  row("CPU per message, ns (throughput)", cpuPerMessage, "{:.0f}");
  row("latency p50, us", p50, "{:.1f}");
  row("latency p99, us", p99, "{:.1f}");
  row("latency p99.9, us", p999, "{:.1f}");
  row("CPU in latency run, % of a core", cpuShare, "{:.1f}");
  row("peak resident memory, MiB", mib, "{:.1f}");
  if (fr.parts.size() > 1) {
    std::vector<std::string> parts;
    for (const auto& part : fr.parts)
      parts.push_back(fmt::format("{} {:.1f}, {:.1f}, {:.1f}", part.label, part.ours, part.quickfix,
                                  part.floor));
    std::printf("framing by process, the fastest of each, ns/msg (ours, QuickFIX, floor): %s\n",
                fmt::format("{}", fmt::join(parts, "; ")).c_str());
  }
  // What a session's options cost on the framing path, against ours in the same processes:
  // with them off the ratio must stay at 1.
  auto optionLine = [&](const char* what, double figure) {
    if (figure <= 0 || fr.ours <= 0) {
      std::printf("%s: no figure\n", what);
      return;
    }
    std::printf("%s: %.1f ns/msg, %.2fx ours (%+.1f ns/msg)\n", what, figure, figure / fr.ours,
                figure - fr.ours);
  };
  if (fr.ok) {
    std::printf(
        "session options on the framing path, the fastest repetitions, against ours %.1f "
        "ns/msg:\n",
        fr.ours);
    optionLine("  onMessage, book and validation off", fr.optionsOff);
    optionLine("  book_depth = 10", fr.withBook);
    optionLine("  validate = true", fr.validated);
  }
  std::printf(
      "queue path: its consumer thread used %.1f%% of a core in the latency runs (the product's "
      "adaptive wait; active wait %d us before it sleeps)\n",
      consumerShare[kQueue], o.activeWaitMicros);
  auto syscallLine = [](const std::string& what, const SyscallFigures& figures) {
    if (figures.empty()) return;
    std::vector<std::string> parts;
    for (const auto& [who, figure] : figures) parts.push_back(who + " " + figure);
    std::printf("system calls per message, %s: %s\n", what.c_str(),
                fmt::format("{}", fmt::join(parts, ", ")).c_str());
  };
  syscallLine(fmt::format("throughput ({} messages)", o.count), syscallsTput);
  syscallLine(fmt::format("paced at {} msg/s ({} s)", o.rate, countedSeconds), syscallsPaced);
  std::printf(
      "disturbed-round rule: a latency round whose floor p99 is above %.1fx the median floor p99 "
      "of all rounds (here %.1f us) is set aside for every receiver, when there are three rounds "
      "or more; set aside: %s\n",
      kDisturbedFactor, floorTypical / 1e3,
      setAside.empty() ? std::string("none").c_str()
                       : fmt::format("round {}", fmt::join(setAside, ", round ")).c_str());

  // Order entry, from the medians of the runs of each sender; ratios against QuickFIX in its
  // durable set-up, the one that keeps what ours keeps.
  std::map<Sender, double> wireP50, wireP99, tripP50, tripP99;
  for (Sender who : kSenders) {
    auto us = [&](int64_t OrderResult::*field) {
      std::vector<double> v;
      for (const auto& r : orderRuns[who]) v.push_back(static_cast<double>(r.*field) / 1e3);
      return median(v);
    };
    wireP50[who] = us(&OrderResult::wireP50);
    wireP99[who] = us(&OrderResult::wireP99);
    tripP50[who] = us(&OrderResult::roundTripP50);
    tripP99[who] = us(&OrderResult::roundTripP99);
  }
  // 0 when either side has no figure (its runs skipped or failed), which is printed as n/a.
  auto over = [](double a, double b) { return a > 0 && b > 0 ? a / b : 0.0; };
  auto ratioText = [](double r) { return r > 0 ? fmt::format("{:.2f}", r) : std::string("n/a"); };
  std::printf("\n");
  if (!ordersSkipped.empty()) {
    std::printf("Order entry against provider-sim: skipped: %s\n", ordersSkipped.c_str());
  } else {
    std::printf(
        "Order entry against provider-sim (medians of %d round%s; %lld market orders per run, "
        "one at a time; normal scheduling)\n"
        "  ours:      SendOrder, gateway from OpenFIXGateway, file store, every message logged; "
        "fill taken in the onExecutionReport callback\n"
        "  QuickFIX:  ThreadedSocketInitiator, FileStore, FileLog, FIX 4.4 dictionary; "
        "sendToTarget; fill taken in fromApp\n"
        "  QF memory: the same with a MemoryStore and no log\n"
        "  floor:     a bare socket, the same order bytes written by hand with one send(); fill "
        "read off the socket\n",
        o.rounds, o.rounds == 1 ? "" : "s", static_cast<long long>(o.orders));
    std::printf("%-34s %12s %12s %12s %12s %12s %12s %12s\n", "", "ours", "QuickFIX", "QF memory",
                "floor", "ours/QF", "ours/QF mem", "ours/floor");
    auto orderRow = [&](const char* name, std::map<Sender, double>& v) {
      const double ours = v[Sender::kOurs], qf = v[Sender::kQuickFix],
                   mem = v[Sender::kQuickFixMemory], bare = v[Sender::kFloor];
      std::printf("%-34s %12.1f %12.1f %12.1f %12.1f %12s %12s %12s\n", name, ours, qf, mem, bare,
                  ratioText(over(ours, qf)).c_str(), ratioText(over(ours, mem)).c_str(),
                  ratioText(over(ours, bare)).c_str());
    };
    orderRow("order to wire p50, us", wireP50);
    orderRow("order to wire p99, us", wireP99);
    orderRow("order round trip p50, us", tripP50);
    orderRow("order round trip p99, us", tripP99);
  }

  // The end-to-end ratios are paired: each is taken within every round, between the two runs
  // of that round, and the run's figure is the median over the rounds. This machine's speed
  // drifts, for every receiver alike, by up to a factor of two over minutes; the runs of one
  // round are close together, so their ratio moves much less than a ratio of two medians
  // drawn from different minutes. 0 when no round has both figures. The lowest and highest
  // of the rounds' ratios come with it: a bound between them is one that this machine's noise
  // can put on either side of the median from one run to the next.
  struct Paired {
    double median = 0, lowest = 0, highest = 0;
  };
  auto paired = [](const auto& byRound, auto a, auto b, auto field) {
    std::vector<double> v;
    for (const auto& round : byRound) {
      auto x = round.find(a), y = round.find(b);
      if (x == round.end() || y == round.end()) continue;
      const double fa = field(x->second), fb = field(y->second);
      if (fa > 0 && fb > 0) v.push_back(fa / fb);
    }
    Paired p;
    if (v.empty()) return p;
    p.median = median(v);
    p.lowest = *std::min_element(v.begin(), v.end());
    p.highest = *std::max_element(v.begin(), v.end());
    return p;
  };
  auto rate = [](const RunResult& r) { return r.perSecond(); };
  auto tail = [](const RunResult& r) { return static_cast<double>(r.p99); };
  auto wireTail = [](const OrderResult& r) { return static_cast<double>(r.wireP99); };
  auto tripTail = [](const OrderResult& r) { return static_cast<double>(r.roundTripP99); };
  const Paired throughputVsQF = paired(tputByRound, kQueue, kQF, rate);
  const Paired throughputVsQFMem = paired(tputByRound, kQueue, kQFMem, rate);
  // Against the floor the judged throughput is the callback path's, every duty on the reader;
  // the queue path's, which adds a consumer thread, is printed beside it.
  const Paired throughputVsFloor = paired(tputByRound, kCallback, kFloor, rate);
  const Paired queueThroughputVsFloor = paired(tputByRound, kQueue, kFloor, rate);
  // Processor time per message, the callback path's against the floor's: at full speed (the
  // throughput runs) and at the latency runs' steady rate, where every message comes alone.
  auto cpuPerMessageOf = [](const RunResult& r) {
    return static_cast<double>(r.cpuNanos) / static_cast<double>(std::max<int64_t>(1, r.received));
  };
  const Paired inboundCpuVsFloor = paired(tputByRound, kCallback, kFloor, cpuPerMessageOf);
  const Paired pacedCpuVsFloor = paired(latKept, kCallback, kFloor, cpuPerMessageOf);
  // Framing's figures are the fastest repetitions, not rounds: no spread of rounds.
  auto unspread = [](double figure) { return Paired{figure, figure, figure}; };
  const Paired framingSpeedup = unspread(over(fr.quickfix, fr.ours));
  const Paired framingVsFloor = unspread(over(fr.ours, fr.floor));
  const Paired p99VsFloor = paired(latKept, kQueue, kFloor, tail);
  const Paired callbackVsFloor = paired(latKept, kCallback, kFloor, tail);
  const Paired queueVsQFMem = paired(latKept, kQueue, kQFMem, tail);
  const Paired orderWire = paired(ordersByRound, Sender::kOurs, Sender::kQuickFix, wireTail);
  const Paired orderTrip = paired(ordersByRound, Sender::kOurs, Sender::kQuickFix, tripTail);
  // The order path against QuickFIX at its fastest (no store, no log) while ours keeps its
  // durable store, and against the bare socket's send() of the same bytes.
  auto wireMiddle = [](const OrderResult& r) { return static_cast<double>(r.wireP50); };
  const Paired orderWireP50VsQFMem =
      paired(ordersByRound, Sender::kOurs, Sender::kQuickFixMemory, wireMiddle);
  const Paired orderWireP99VsQFMem =
      paired(ordersByRound, Sender::kOurs, Sender::kQuickFixMemory, wireTail);
  const Paired orderWireP50VsFloor =
      paired(ordersByRound, Sender::kOurs, Sender::kFloor, wireMiddle);
  const Paired orderWireP99VsFloor = paired(ordersByRound, Sender::kOurs, Sender::kFloor, wireTail);

  // Each target: met when its figure is known and on the right side of the bound.
  struct Target {
    const char* what;
    Paired figure;
    bool atLeast;
    double bound;
  };
  const Target targets[] = {
      {"throughput >= 5x QuickFIX", throughputVsQF, true, 5},
      {"throughput >= 3x QF memory", throughputVsQFMem, true, 3},
      {"callback throughput >= 0.5x floor", throughputVsFloor, true, 0.5},
      {"callback CPU per message <= 2x the floor's", inboundCpuVsFloor, false, 2},
      {"callback CPU per message at the paced rate <= 3x the floor's", pacedCpuVsFloor, false, 3},
      {"framing >= 15x faster than QuickFIX", framingSpeedup, true, 15},
      {"framing <= 1.5x the memchr floor", framingVsFloor, false, 1.5},
      {"callback p99 <= 1.3x the floor's", callbackVsFloor, false, 1.3},
      {"queue p99 <= QF memory's", queueVsQFMem, false, 1.0},
      {"order to wire p50 <= QF memory's", orderWireP50VsQFMem, false, 1.0},
      {"order to wire p99 <= QF memory's", orderWireP99VsQFMem, false, 1.0},
  };
  std::vector<std::string> missed, onBound;
  for (const Target& t : targets) {
    const double f = t.figure.median;
    const bool met = f > 0 && (t.atLeast ? f >= t.bound : f <= t.bound);
    if (!met)
      missed.push_back(f > 0 ? fmt::format("{} (is {:.2f})", t.what, f)
                             : fmt::format("{} (no figure)", t.what));
    if (f > 0 && t.figure.lowest < t.bound && t.bound < t.figure.highest)
      onBound.push_back(fmt::format("{} (is {:.2f}, {}; rounds {:.2f} to {:.2f})", t.what, f,
                                    met ? "met" : "missed", t.figure.lowest, t.figure.highest));
  }
  std::printf(
      "\nratios: framing from the fastest repetitions above; every other one paired, the median "
      "over the rounds of that round's ratio (latency: the rounds kept)\n");
  if (o.smoke) {
    std::printf("targets: not judged in a smoke run\n");
  } else if (missed.empty()) {
    std::printf("targets: all %zu met\n", std::size(targets));
  } else {
    std::printf("targets: %zu of %zu met\n", std::size(targets) - missed.size(),
                std::size(targets));
    for (const auto& m : missed) std::printf("target missed: %s\n", m.c_str());
  }
  // Not in a smoke run, which judges no target.
  for (size_t i = 0; !o.smoke && i < onBound.size(); ++i)
    std::printf("target within its rounds' spread, its verdict may change from run to run: %s\n",
                onBound[i].c_str());
  std::printf("throughput_vs_quickfix: %.2f\n", throughputVsQF.median);
  std::printf("throughput_vs_quickfix_memory: %.2f\n", throughputVsQFMem.median);
  std::printf("throughput_vs_floor: %.2f\n", throughputVsFloor.median);
  std::printf("queue_throughput_vs_floor: %.2f\n", queueThroughputVsFloor.median);
  std::printf("inbound_cpu_vs_floor: %.2f\n", inboundCpuVsFloor.median);
  std::printf("paced_cpu_vs_floor: %.2f\n", pacedCpuVsFloor.median);
  std::printf("framing_speedup_vs_quickfix: %.2f\n", framingSpeedup.median);
  std::printf("framing_vs_floor: %.2f\n", framingVsFloor.median);
  std::printf("options_off_vs_ours: %s\n", ratioText(over(fr.optionsOff, fr.ours)).c_str());
  std::printf("book_vs_ours: %s\n", ratioText(over(fr.withBook, fr.ours)).c_str());
  std::printf("validated_vs_ours: %s\n", ratioText(over(fr.validated, fr.ours)).c_str());
  std::printf("p99_latency_vs_floor: %.2f\n", p99VsFloor.median);
  std::printf("callback_p99_vs_floor: %.2f\n", callbackVsFloor.median);
  std::printf("queue_p99_vs_quickfix_memory: %.2f\n", queueVsQFMem.median);
  std::printf("order_to_wire_p99_vs_quickfix: %s\n", ratioText(orderWire.median).c_str());
  std::printf("order_round_trip_p99_vs_quickfix: %s\n", ratioText(orderTrip.median).c_str());
  std::printf("order_to_wire_p50_vs_quickfix_memory: %s\n",
              ratioText(orderWireP50VsQFMem.median).c_str());
  std::printf("order_to_wire_p99_vs_quickfix_memory: %s\n",
              ratioText(orderWireP99VsQFMem.median).c_str());
  std::printf("order_to_wire_vs_floor: p99 %s (p50 %s)\n",
              ratioText(orderWireP99VsFloor.median).c_str(),
              ratioText(orderWireP50VsFloor.median).c_str());
  std::fflush(stdout);
  if (failed) return 1;
  return o.smoke || missed.empty() ? 0 : 3;
}
