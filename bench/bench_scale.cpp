// The scale table: one gateway process of ours receiving on 1, 10 and 100 market data sessions
// at once, every session at the same rate, each from its own loopback port of this one load
// source. Per run: each session's latency (stamp to callback, or to the record taken off the
// queue), the receiver's threads and resident memory in the middle of the run, and whether
// every session held its heartbeats: each session sends one every --heartbeat seconds, and
// this process counts them per session, with the longest silence between two of them, and
// watches for a TestRequest, a Logout or a closed connection during the run. With --path floor
// the receiver is bench_rx_floor instead, a bare reader thread per session that sends no
// Heartbeat: what the machine itself does with that many sessions' wake-ups, as the table's
// yardstick.
//
//   bench_scale --bin DIR --work DIR [--sessions 1,10,100] [--rate R] [--seconds S]
//               [--rounds N] [--heartbeat S] [--senders T] [--path callback|queue|floor]
//               [--active-wait-us W] [--smoke]
//
// The messages of all sessions are sent by --senders threads (default 4), each with a share
// of the sessions, every session's message due at its own phase of the period so that the
// sessions take turns rather than arrive together; each message is stamped with its send time
// as the latency runs of bench_inbound stamp theirs. One thread reads what the receiver sends
// on every connection. The first second of each session is the warm-up.
//
// Prints one line per run, then the table of medians over the rounds, and last the ratio of
// the largest session count's p99 (the median over its sessions) to the smallest's, paired
// within each round as bench_inbound pairs its ratios, and whether the largest held its
// heartbeats in every round. Exit status 3 when a target is missed (not judged with --smoke),
// 1 when a run failed.
#include <netinet/tcp.h>
#include <sys/prctl.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "load_source.hpp"
#include "wire/message.hpp"

namespace {

namespace fs = std::filesystem;

struct Options {
  std::string binDir;
  std::string workDir;
  std::vector<int> sessionCounts = {1, 10, 100};
  int rate = 1000;  // per session
  int seconds = 10;
  int rounds = 3;
  int heartbeatSeconds = 1;
  int senders = 4;
  std::string path = "callback";  // callback, queue or floor
  // The product's queue settings unless --active-wait-us asks for a fixed active wait.
  int activeWaitMicros = 0;
  bool smoke = false;
};

// The longest a counterpart of the usual kind lets a session stay silent before it sends a
// TestRequest: its heartbeat interval and a fifth.
constexpr double kSilenceFactor = 1.2;
// A p99 of the largest session count within this many times the smallest's.
constexpr double kP99Bound = 2.0;

// What one connection's reader saw the receiver send, from the Logon answer to the end.
struct Link {
  int fd = -1;
  std::string pending;
  std::vector<int64_t> heartbeatsAt;  // CLOCK_MONOTONIC of each Heartbeat's arrival
  int64_t testRequests = 0;
  int64_t endedAt = 0;  // its first Logout or end of stream; 0: none
};

// Reads every connection until `stop`, noting the administrative messages.
void readLinks(std::vector<Link>& links, const std::atomic<bool>& stop) {
  std::vector<pollfd> fds;
  for (const Link& l : links) fds.push_back({l.fd, POLLIN, 0});
  std::vector<fix::MessageView> pieces;
  char buf[16384];
  while (!stop.load(std::memory_order_relaxed)) {
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    const int64_t now = bench::monotonicNanos();
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Link& link = links[i];
      const ssize_t n = ::read(link.fd, buf, sizeof buf);
      if (n <= 0) {
        if (link.endedAt == 0) link.endedAt = now;
        fds[i].fd = -1;  // poll skips it from now on
        continue;
      }
      link.pending.append(buf, static_cast<size_t>(n));
      pieces.clear();
      fix::splitMessages(link.pending, pieces);
      size_t consumed = 0;
      for (const fix::MessageView& m : pieces) {
        if (!m.complete()) break;
        consumed = static_cast<size_t>(m.text().data() - link.pending.data()) + m.text().size();
        const std::string_view type = m.field("35");
        if (type == "0") link.heartbeatsAt.push_back(now);
        if (type == "1") ++link.testRequests;
        if (type == "5" && link.endedAt == 0) link.endedAt = now;
      }
      link.pending.erase(0, consumed);
    }
  }
}

struct SessionFigures {
  int64_t p50 = 0, p99 = 0, samples = 0;
};

struct ScaleRun {
  bool ok = false;
  std::string error;
  int sessions = 0;
  int64_t threads = 0, rssKiB = 0, hwmKiB = 0;
  std::vector<SessionFigures> perSession;
  int64_t fewestHeartbeats = 0, expectedHeartbeats = 0;
  double longestSilence = 0;  // seconds, the worst session's
  int64_t testRequests = 0;
  int dropped = 0;  // sessions whose connection ended during the run
  bool held = false;
  bool heartbeatsJudged = false;  // not for the floor, which sends none

  double p99Median() const;
  double p99Worst() const;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double ScaleRun::p99Median() const {
  std::vector<double> v;
  for (const auto& s : perSession) v.push_back(static_cast<double>(s.p99) / 1e3);
  return median(v);
}

double ScaleRun::p99Worst() const {
  double worst = 0;
  for (const auto& s : perSession) worst = std::max(worst, static_cast<double>(s.p99) / 1e3);
  return worst;
}

// "SESSION <id> p50_ns=.. p99_ns=.. ..." into `f`; false for any other line.
bool parseSessionLine(const std::string& line, SessionFigures& f) {
  if (line.rfind("SESSION ", 0) != 0) return false;
  std::optional<std::map<std::string, int64_t>> fields =
      bench::resultFields("RESULT " + line.substr(line.find(' ', 8) + 1));
  if (!fields) return false;
  f.p50 = (*fields)["p50_ns"];
  f.p99 = (*fields)["p99_ns"];
  f.samples = (*fields)["samples"];
  return true;
}

// Whether every session held its heartbeats over [from, to]: no TestRequest, no connection
// ended, and never silent longer than the interval and a fifth, counting to the run's end.
void judgeHeartbeats(const Options& o, const std::vector<Link>& links, int64_t from, int64_t to,
                     ScaleRun& r) {
  const int64_t interval = int64_t{o.heartbeatSeconds} * 1'000'000'000;
  r.expectedHeartbeats = (to - from + interval / 2) / interval;  // the intervals the run holds
  r.fewestHeartbeats = INT64_MAX;
  int64_t longest = 0;
  for (const Link& l : links) {
    int64_t inWindow = 0, previous = from;
    for (int64_t at : l.heartbeatsAt) {
      if (at < from || at > to) continue;
      ++inWindow;
      longest = std::max(longest, at - previous);
      previous = at;
    }
    longest = std::max(longest, to - previous);
    r.fewestHeartbeats = std::min(r.fewestHeartbeats, inWindow);
    r.testRequests += l.testRequests;
    if (l.endedAt != 0 && l.endedAt <= to) ++r.dropped;
  }
  r.longestSilence = static_cast<double>(longest) / 1e9;
  r.heartbeatsJudged = true;
  r.held = r.testRequests == 0 && r.dropped == 0 &&
           static_cast<double>(longest) <= kSilenceFactor * static_cast<double>(interval);
}

ScaleRun runSessions(const Options& o, int sessions, const std::string& tag) {
  ScaleRun r;
  r.sessions = sessions;
  const std::string dir = o.workDir + "/" + tag;
  fs::remove_all(dir);
  fs::create_directories(dir);
  const size_t n = static_cast<size_t>(sessions);
  const int64_t count = int64_t{o.rate} * o.seconds;
  const int64_t skip = std::min<int64_t>(count / 10, o.rate);
  std::vector<int> ports(n), listeners(n);
  for (size_t i = 0; i < n; ++i) listeners[i] = bench::listenLoopback(ports[i]);

  const bool floor = o.path == "floor";
  std::vector<std::string> argv = {o.binDir + (floor ? "/bench_rx_floor" : "/bench_rx_gateway"),
                                   "--count",
                                   std::to_string(count),
                                   "--latency",
                                   "--skip",
                                   std::to_string(skip),
                                   "--per-session"};
  if (!floor)
    argv.insert(argv.end(), {"--store", dir + "/store", "--path", o.path, "--active-wait-us",
                             std::to_string(o.activeWaitMicros), "--heartbeat",
                             std::to_string(o.heartbeatSeconds)});
  for (int port : ports) {
    argv.push_back("--port");
    argv.push_back(std::to_string(port));
  }
  const std::string stderrPath = dir + "/stderr.log";
  bench::Child child = bench::spawn(argv, stderrPath, dir, nullptr);

  // The receiver connects its sessions one after the other, in the order of their ports.
  std::vector<Link> links(n);
  for (size_t i = 0; i < n && r.error.empty(); ++i) {
    int fd = -1;
    if (bench::waitReadable(listeners[i], 30'000))
      fd = ::accept4(listeners[i], nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      r.error = fmt::format("session {} did not connect", i + 1);
      break;
    }
    links[i].fd = fd;
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (!bench::answerLogon(fd)) r.error = fmt::format("no Logon on session {}", i + 1);
  }
  for (int listener : listeners) ::close(listener);
  auto closeLinks = [&] {
    for (Link& l : links)
      if (l.fd >= 0) ::close(l.fd);
  };
  if (!r.error.empty()) {
    closeLinks();
    child.reap(0);
    r.error += "; its standard error ends with:\n" + bench::fileTail(stderrPath);
    fs::remove_all(dir);
    return r;
  }

  std::atomic<bool> stopReading{false};
  std::thread reader([&] { readLinks(links, stopReading); });

  // Every session's messages, each sender thread with its own copy to stamp.
  const size_t senders = std::min(n, static_cast<size_t>(std::max(1, o.senders)));
  const int64_t period = 1'000'000'000 / o.rate;
  const int64_t start = bench::monotonicNanos() + 5'000'000;
  std::vector<char> sendFailed(n, 0);
  std::vector<std::thread> sending;
  for (size_t t = 0; t < senders; ++t) {
    sending.emplace_back([&, t] {
      bench::StampedMessages messages(count, 2);
      for (int64_t i = 0; i < count; ++i) {
        for (size_t s = t; s < n; s += senders) {
          if (sendFailed[s]) continue;
          const int64_t due =
              start + i * period + period * static_cast<int64_t>(s) / static_cast<int64_t>(n);
          timespec ts{static_cast<time_t>(due / 1'000'000'000),
                      static_cast<long>(due % 1'000'000'000)};
          while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
          }
          if (!bench::writeAll(links[s].fd,
                               messages.stamp(static_cast<size_t>(i), bench::monotonicNanos())))
            sendFailed[s] = 1;
        }
      }
    });
  }
  // The receiver's threads and resident memory half way through, every session busy.
  const int64_t middle = start + int64_t{o.seconds} * 500'000'000;
  timespec ts{static_cast<time_t>(middle / 1'000'000'000),
              static_cast<long>(middle % 1'000'000'000)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
  const std::string pid = std::to_string(child.pid);
  r.threads = bench::statusFigure(pid.c_str(), "Threads:");
  r.rssKiB = bench::statusFigure(pid.c_str(), "VmRSS:");
  for (std::thread& t : sending) t.join();
  const int64_t end = bench::monotonicNanos();

  std::optional<std::map<std::string, int64_t>> result;
  const bool sent = std::none_of(sendFailed.begin(), sendFailed.end(), [](char f) { return f; });
  while (sent) {
    std::optional<std::string> line = child.readLine(120'000);
    if (!line) break;
    SessionFigures f;
    if (parseSessionLine(*line, f)) r.perSession.push_back(f);
    if ((result = bench::resultFields(*line))) break;
  }
  stopReading = true;
  reader.join();
  for (Link& l : links) ::shutdown(l.fd, SHUT_RDWR);
  closeLinks();
  child.reap(30'000);

  if (!floor) judgeHeartbeats(o, links, start, end, r);
  if (!sent) {
    r.error = "the receiver went away during the run";
  } else if (!result) {
    r.error = "no result from the receiver";
  } else if ((*result)["received"] != count * sessions) {
    r.error = fmt::format("{} of {} records received", (*result)["received"], count * sessions);
  } else if (r.perSession.size() != n) {
    r.error = fmt::format("figures for {} of {} sessions", r.perSession.size(), n);
  } else {
    r.hwmKiB = (*result)["hwm_kib"];
    r.ok = true;
  }
  if (!r.ok) r.error += "; its standard error ends with:\n" + bench::fileTail(stderrPath);
  fs::remove_all(dir);
  return r;
}

std::vector<int> parseCounts(const std::string& text) {
  std::vector<int> v;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ','))
    if (std::atoi(item.c_str()) > 0) v.push_back(std::atoi(item.c_str()));
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--bin") o.binDir = next();
    if (a == "--work") o.workDir = next();
    if (a == "--sessions") o.sessionCounts = parseCounts(next());
    if (a == "--rate") o.rate = std::atoi(next().c_str());
    if (a == "--seconds") o.seconds = std::atoi(next().c_str());
    if (a == "--rounds") o.rounds = std::atoi(next().c_str());
    if (a == "--heartbeat") o.heartbeatSeconds = std::atoi(next().c_str());
    if (a == "--senders") o.senders = std::atoi(next().c_str());
    if (a == "--path") o.path = next();
    if (a == "--active-wait-us") o.activeWaitMicros = std::atoi(next().c_str());
    if (a == "--smoke") o.smoke = true;
  }
  if (o.binDir.empty() || o.workDir.empty() || o.sessionCounts.empty() || o.rate <= 0 ||
      o.seconds <= 0 || o.rounds <= 0 || o.heartbeatSeconds <= 0 ||
      (o.path != "callback" && o.path != "queue" && o.path != "floor"))
    bench::fail(
        "usage: bench_scale --bin DIR --work DIR [--sessions 1,10,100] [--rate R] [--seconds S] "
        "[--rounds N] [--heartbeat S] [--senders T] [--path callback|queue|floor] "
        "[--active-wait-us W] [--smoke]");
  // The receiver starts in its own directory.
  o.binDir = fs::absolute(o.binDir).string();
  o.workDir = fs::absolute(o.workDir).string();
  ::signal(SIGPIPE, SIG_IGN);
  // Sleeps of the paced senders end on time, not up to 50 us late (the threads inherit it).
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  fs::create_directories(o.workDir);

  const bool floor = o.path == "floor";
  const std::string receiver =
      floor ? std::string(
                  "the floor: one process, a bare reader thread per session that only "
                  "finds message ends; no Heartbeats")
      : o.path == "queue"
          ? fmt::format(
                "one gateway process, queue path: a consumer take()s every session's "
                "records (the product's adaptive wait; active wait {} us); Heartbeat every {} s; "
                "every message logged, every inbound number saved",
                o.activeWaitMicros, o.heartbeatSeconds)
          : fmt::format(
                "one gateway process, callback path: each session's records to an "
                "EventHandler on its reader; Heartbeat every {} s; every message logged, "
                "every inbound number saved",
                o.heartbeatSeconds);
  std::printf(
      "Scale: 1 to %d market data sessions at once, each at %d msg/s for %d s, %d rounds; "
      "%s\n",
      o.sessionCounts.back(), o.rate, o.seconds, o.rounds, receiver.c_str());
  std::fflush(stdout);

  std::map<int, std::vector<ScaleRun>> runs;
  std::vector<std::map<int, ScaleRun>> byRound(static_cast<size_t>(o.rounds));
  bool failed = false;
  const size_t kinds = o.sessionCounts.size();
  for (int round = 0; round < o.rounds; ++round) {
    // Each round starts with another session count, so that none always runs first.
    for (size_t k = 0; k < kinds; ++k) {
      const int sessions = o.sessionCounts[(static_cast<size_t>(round) + k) % kinds];
      ScaleRun r = runSessions(o, sessions, fmt::format("scale-{}-{}", round, sessions));
      if (!r.ok) {
        std::printf("round %d %4d sessions FAILED: %s\n", round + 1, sessions, r.error.c_str());
        failed = true;
        continue;
      }
      std::printf(
          "round %d %4d sessions: p99 %.1f us (median of sessions), %.1f us (worst); %lld "
          "threads; RSS %.1f MiB (%.2f per session)%s\n",
          round + 1, sessions, r.p99Median(), r.p99Worst(), static_cast<long long>(r.threads),
          static_cast<double>(r.rssKiB) / 1024, static_cast<double>(r.rssKiB) / 1024 / sessions,
          !r.heartbeatsJudged
              ? ""
              : fmt::format("; heartbeats per session {} at least, in {} intervals; longest "
                            "silence {:.2f} s, {} TestRequests, {} dropped: {}",
                            r.fewestHeartbeats, r.expectedHeartbeats, r.longestSilence,
                            r.testRequests, r.dropped, r.held ? "held" : "NOT held")
                    .c_str());
      std::fflush(stdout);
      runs[sessions].push_back(r);
      byRound[static_cast<size_t>(round)][sessions] = r;
    }
  }

  std::printf(
      "\nScale table, %s (medians of %d rounds; %d msg/s per session; latency stamp to %s)\n",
      o.path.c_str(), o.rounds, o.rate,
      floor               ? "message end found"
      : o.path == "queue" ? "record taken"
                          : "callback");
  std::printf("%9s %8s %10s %12s %12s %12s %12s %11s\n", "sessions", "threads", "RSS, MiB",
              "RSS/session", "peak/session", "p99 median", "p99 worst", "heartbeats");
  for (int sessions : o.sessionCounts) {
    const std::vector<ScaleRun>& v = runs[sessions];
    if (v.empty()) {
      std::printf("%9d  no run succeeded\n", sessions);
      continue;
    }
    auto med = [&](auto field) {
      std::vector<double> x;
      for (const ScaleRun& r : v) x.push_back(field(r));
      return median(x);
    };
    const double rss = med([](const ScaleRun& r) { return static_cast<double>(r.rssKiB) / 1024; });
    const double hwm = med([](const ScaleRun& r) { return static_cast<double>(r.hwmKiB) / 1024; });
    const int held = static_cast<int>(
        std::count_if(v.begin(), v.end(), [](const ScaleRun& r) { return r.held; }));
    std::printf(
        "%9d %8.0f %10.1f %12.2f %12.2f %9.1f us %9.1f us %11s\n", sessions,
        med([](const ScaleRun& r) { return static_cast<double>(r.threads); }), rss, rss / sessions,
        hwm / sessions, med([](const ScaleRun& r) { return r.p99Median(); }),
        med([](const ScaleRun& r) { return r.p99Worst(); }),
        floor                                ? "n/a"
        : held == static_cast<int>(v.size()) ? "yes"
                                             : fmt::format("no ({}/{})", held, v.size()).c_str());
  }

  // The ratio is paired: taken within each round, whose runs were minutes apart at most, and
  // the median over the rounds reported with their lowest and highest.
  const int fewest = o.sessionCounts.front(), most = o.sessionCounts.back();
  std::vector<double> ratios, worstRatios;
  for (const auto& round : byRound) {
    auto a = round.find(most), b = round.find(fewest);
    if (a == round.end() || b == round.end() || b->second.p99Median() <= 0) continue;
    ratios.push_back(a->second.p99Median() / b->second.p99Median());
    worstRatios.push_back(a->second.p99Worst() / b->second.p99Median());
  }
  const double ratio = median(ratios);
  const std::vector<ScaleRun>& largest = runs[most];
  const bool heldAll =
      !largest.empty() && largest.size() == static_cast<size_t>(o.rounds) &&
      std::all_of(largest.begin(), largest.end(), [](const ScaleRun& r) { return r.held; });
  // The floor sets no target: it is the yardstick.
  std::vector<std::string> missed;
  const bool judged = !o.smoke && !floor;
  if (!(ratio > 0 && ratio <= kP99Bound))
    missed.push_back(fmt::format("{} sessions' p99 <= {:.0f}x one session's (is {:.2f})", most,
                                 kP99Bound, ratio));
  if (!heldAll) missed.push_back(fmt::format("{} sessions hold their heartbeats", most));
  std::printf("\n");
  if (floor) {
    std::printf("scale targets: none for the floor\n");
  } else if (o.smoke) {
    std::printf("scale targets: not judged in a smoke run\n");
  } else if (missed.empty()) {
    std::printf("scale targets: both met\n");
  } else {
    for (const auto& m : missed) std::printf("scale target missed: %s\n", m.c_str());
  }
  if (judged && !ratios.empty()) {
    const double lo = *std::min_element(ratios.begin(), ratios.end());
    const double hi = *std::max_element(ratios.begin(), ratios.end());
    if (lo < kP99Bound && kP99Bound < hi)
      std::printf(
          "target within its rounds' spread, its verdict may change from run to run: %d "
          "sessions' p99 <= %.0fx one session's (is %.2f; rounds %.2f to %.2f)\n",
          most, kP99Bound, ratio, lo, hi);
  }
  // The callback path's lines carry the plain names; the other paths' their path's name.
  const std::string name = o.path == "callback" ? "scale" : "scale_" + o.path;
  std::printf("%s_p99_%d_vs_%d: %.2f%s\n", name.c_str(), most, fewest, ratio,
              floor ? "" : fmt::format(" (target <= {:.0f})", kP99Bound).c_str());
  std::printf("%s_worst_p99_%d_vs_%d: %.2f\n", name.c_str(), most, fewest, median(worstRatios));
  if (!floor)
    std::printf("%s_heartbeats_held_%d: %s (target yes)\n", name.c_str(), most,
                heldAll ? "yes" : "no");
  std::fflush(stdout);
  if (failed) return 1;
  return !judged || missed.empty() ? 0 : 3;
}
