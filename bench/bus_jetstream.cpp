// bench_bus: the bus side alone, against a three-node JetStream cluster it starts on loopback
// (nats-server, R3 file streams): records per second into the md stream unpaced, the time
// from a record's arrival (its scheduled time at the paced rate) to its acknowledgement at
// 20,000 quotes/s, and the highest paced rate sustained without loss (nothing spilled,
// conflated or behind). Records go through a session's lane as the service's readers hand
// them over: one read's worth (--batch) at a time.
//
//   bench_bus [--count N] [--rate R] [--seconds S] [--batch B] [--smoke] [--work DIR]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bus_connection.hpp"
#include "latency_stats.hpp"
#include "metrics.hpp"
#include "record_json.hpp"
#include "session_lane.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Starts the cluster, waits for its streams, then drives one session lane through three phases:
// unpaced, paced at the chosen rate, and a climb through higher rates. Each phase hands runs of
// encoded quotes to lane.take() and times its return. The phases share one lane, one set of
// metrics and one running record number, so losses in a phase are found by comparing counters with
// their values at its start. A smoke run shortens the first two phases and leaves out the climb.
struct Options {
  long count = 200000;
  long rate = 20000;
  int seconds = 10;
  size_t batch = 20;
  bool smoke = false;
  std::string work = "/tmp/fixgw-bench-bus";
};

// Binding to port 0 makes the kernel pick a free port; the socket is closed again so that a server
// can bind the same number.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// The cluster's three nats-server processes, stopped (SIGKILL) when this goes away.
class Cluster {
 public:
  explicit Cluster(const std::string& dir) {
    int routes[3], clients[3];
    // All six ports are chosen before the first server starts, because each server's command line
    // names the routes of the other two.
    for (int i = 0; i < 3; ++i) routes[i] = freePort(), clients[i] = freePort();
    for (int i = 0; i < 3; ++i) {
      std::vector<std::string> others;
      for (int k = 0; k < 3; ++k)
        if (k != i) others.push_back(fmt::format("nats://127.0.0.1:{}", routes[k]));
      std::vector<std::string> argv = {"/usr/sbin/nats-server",
                                       "-js",
                                       "-a",
                                       "127.0.0.1",
                                       "-p",
                                       std::to_string(clients[i]),
                                       "-sd",
                                       fmt::format("{}/n{}", dir, i + 1),
                                       "-n",
                                       fmt::format("n{}", i + 1),
                                       "--cluster_name",
                                       "bench",
                                       "--cluster",
                                       fmt::format("nats://127.0.0.1:{}", routes[i]),
                                       "--routes",
                                       others[0] + "," + others[1]};
      urls.push_back(fmt::format("nats://127.0.0.1:{}", clients[i]));
      const pid_t pid = ::fork();
      // The child sends its stderr to a log file and becomes the server. If execv fails it leaves
      // through _exit, so it never runs on into the parent's code or its destructors.
      if (pid == 0) {
        ::freopen(fmt::format("{}/n{}.log", dir, i + 1).c_str(), "w", stderr);
        // These point into the strings of argv, which therefore must stay unchanged until execv;
        // the list has to end with a null pointer.
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
      }
      pids_.push_back(pid);
    }
  }
  ~Cluster() {
    // All three are killed before the first wait, so they go down together; the waits then reap
    // them.
    for (pid_t p : pids_) ::kill(p, SIGKILL);
    for (pid_t p : pids_) ::waitpid(p, nullptr, 0);
  }
  std::vector<std::string> urls;

 private:
  std::vector<pid_t> pids_;
};

// Prices repeat every 100 records and the symbol alternates. Record 123 is XAUUSD with a bid of
// 2650.25 + 0.23 = 2650.48 and an ask of 2650.78.
fix::service::BusMessage quote(long n) {
  fix::MarketData q;
  q.Symbol = n % 2 ? "XAUUSD" : "EURUSD";
  q.Bid = 2650.25 + static_cast<double>(n % 100) / 100;
  q.Ask = q.Bid + 0.3;
  q.BidSize = 5;
  q.AskSize = 7;
  q.MDReqID = "MD_1";
  q.Timestamp = std::chrono::system_clock::now();
  return fix::service::encodeRecord("fixgw", "BENCH", fix::Record(q), n + 1, 0);
}

struct Paced {
  double achieved = 0;  // records per second
  std::string latency;
  int64_t p99 = 0;
  bool kept = true;  // nothing spilled, conflated or behind
};

// `count` records at `rate` a second, `batch` at a time; each record's latency runs from its
// scheduled arrival to the return of the hand-over that carried it (all of its batch acked).
Paced paced(fix::service::SessionLane& lane, fix::service::BusMetrics& m, long& seq, long rate,
            long count, size_t batch) {
  // The counters run on from earlier phases, so only what is added after this point counts against
  // this rate.
  const uint64_t lossBefore = m.md.conflated + m.md.dropped + m.exec.spilled;
  bench::LatencySamples samples(static_cast<size_t>(count));
  const auto start = Clock::now();
  // At 20,000 records a second this is 50,000 ns.
  const double perRecordNs = 1e9 / static_cast<double>(rate);
  bool behind = false;
  for (long sent = 0; sent < count;) {
    // Reckoned from the start and not from the previous hand-over, so a slow one does not shift
    // the schedule: record 160 at 20,000 a second is due at 8 ms whatever came before.
    const auto due = start + std::chrono::nanoseconds(
                                 static_cast<int64_t>(static_cast<double>(sent) * perRecordNs));
    std::this_thread::sleep_until(due);
    // What has arrived by now, at most a read's worth.
    const long arrived = std::min<long>(
        count,
        static_cast<long>(static_cast<double>((Clock::now() - start).count()) / perRecordNs) + 1);
    // At least one record, and at most eight times the batch, 160 by default. At 20,000 a second,
    // 3 ms after the start 61 records have arrived, and all those not yet sent go in one run.
    const long n = std::min<long>(std::max<long>(arrived - sent, 1), static_cast<long>(batch) * 8);
    std::vector<fix::service::BusMessage> run;
    for (long i = 0; i < n; ++i) run.push_back(quote(seq++));
    lane.take(std::move(run), {});
    const auto done = Clock::now();
    // Each record is timed from its own slot in the schedule, so time spent waiting behind a slow
    // hand-over counts as latency.
    for (long i = sent; i < sent + n; ++i)
      samples.add((done - (start + std::chrono::nanoseconds(
                                       static_cast<int64_t>(static_cast<double>(i) * perRecordNs))))
                      .count());
    sent += n;
    if (done - due > 1s) behind = true;
  }
  Paced p;
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  p.achieved = static_cast<double>(count) / secs;
  // A twentieth of the samples, 10,000 out of 200,000, is left out of the summary.
  const size_t skip = static_cast<size_t>(count / 20);
  p.latency = samples.summary(skip);
  // The p99 is read back out of the summary's text; the 7 below is the length of this key, so the
  // two must change together.
  const auto at = p.latency.find("p99_ns=");
  p.p99 = std::atoll(p.latency.c_str() + at + 7);
  // Reaching the rate is also required, with 3% allowed: 20,000 a second needs more than 19,400.
  p.kept = !behind && m.md.conflated + m.md.dropped + m.exec.spilled == lossBefore &&
           p.achieved > 0.97 * static_cast<double>(rate);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves i on to the option's value. An option at the very end of the line yields an empty
    // string, which the numeric options read as 0.
    auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--count")
      o.count = std::atol(next().c_str());
    else if (a == "--rate")
      o.rate = std::atol(next().c_str());
    else if (a == "--seconds")
      o.seconds = std::atoi(next().c_str());
    else if (a == "--batch")
      o.batch = static_cast<size_t>(std::atol(next().c_str()));
    else if (a == "--work")
      o.work = next();
    else if (a == "--smoke")
      o.smoke = true;
    else {
      std::fprintf(stderr, "bench_bus: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  // Applied after parsing, so it overrides --count and --seconds wherever they stand.
  if (o.smoke) o.count = 5000, o.seconds = 1;
  // Without this, writing to a connection the other end has closed could kill the process instead
  // of returning an error.
  signal(SIGPIPE, SIG_IGN);
  std::filesystem::remove_all(o.work);
  // Also creates the work directory itself, which must exist before the servers' log files are
  // opened in it.
  std::filesystem::create_directories(o.work + "/spill");
  // Declared ahead of the bus and the lane, so it is destroyed after them and the servers outlive
  // their clients.
  Cluster cluster(o.work);

  fix::service::NatsSettings s;
  s.servers = cluster.urls;
  s.replicas = 3;
  s.spillDir = o.work + "/spill";
  s.mdStream = "BENCH_MD";
  s.execStream = "BENCH_EXEC";
  auto bus = fix::service::BusConnection::open(s);
  if (bus.err) {
    std::fprintf(stderr, "bench_bus: %s\n", bus.err.message().c_str());
    return 1;
  }
  fix::service::BusConnection& b = **bus.value;
  // The servers need time to find each other, so an error from ensureStreams() is retried every
  // 200 ms for up to 30 seconds.
  const auto deadline = Clock::now() + 30s;
  while (b.ensureStreams() && Clock::now() < deadline) std::this_thread::sleep_for(200ms);
  if (!b.streamsReady()) {
    std::fprintf(stderr, "bench_bus: the cluster did not come up\n");
    return 1;
  }
  fix::service::BusMetrics m;
  m.md.stream = s.mdStream;
  m.exec.stream = s.execStream;
  fix::service::SessionLane lane("BENCH", b, m);
  if (auto e = lane.start()) {
    std::fprintf(stderr, "bench_bus: %s\n", e.message().c_str());
    return 1;
  }
  // Carried through all phases, so record numbers keep rising and are not reused.
  long seq = 0;

  // Unpaced: a read's worth at a time, as fast as acknowledgements come back.
  {
    const auto start = Clock::now();
    for (long sent = 0; sent < o.count;) {
      const long n = std::min<long>(static_cast<long>(o.batch) * 8, o.count - sent);
      std::vector<fix::service::BusMessage> run;
      for (long i = 0; i < n; ++i) run.push_back(quote(seq++));
      lane.take(std::move(run), {});
      sent += n;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("bus: R3 file stream, unpaced: %.0f records/s (%ld records, %.0f bytes each)\n",
                static_cast<double>(o.count) / secs, o.count,
                static_cast<double>(quote(0).payload.size()));
  }
  // The count is rate times seconds, 200,000 records by default.
  const Paced at = paced(lane, m, seq, o.rate, o.rate * o.seconds, o.batch);
  std::printf("bus: %ld quotes/s for %d s: achieved %.0f/s, arrival to ack%s, %s\n", o.rate,
              o.seconds, at.achieved, at.latency.c_str(), at.kept ? "no loss" : "LOSS OR BEHIND");
  if (!o.smoke)
    std::printf("bus: target p99 under 25 ms: %s\n",
                at.p99 < 25'000'000 && at.kept ? "met" : "missed");

  long best = at.kept ? o.rate : 0;
  // Climbs in steps of the chosen rate, 40,000, 60,000 and so on up to 200,000 by default, with
  // three seconds at each, and ends at the first rate that is not kept.
  for (long rate = o.rate * 2; !o.smoke && rate <= 200000; rate += o.rate) {
    const Paced p = paced(lane, m, seq, rate, rate * 3, o.batch);
    std::printf("bus: %ld quotes/s for 3 s: achieved %.0f/s,%s, %s\n", rate, p.achieved,
                p.latency.c_str(), p.kept ? "no loss" : "loss or behind");
    if (!p.kept) break;
    best = rate;
  }
  if (!o.smoke) std::printf("bus: highest rate sustained without loss: %ld quotes/s\n", best);
  const uint64_t lost = m.md.conflated + m.md.dropped + m.exec.spilled;
  std::printf("bus: published %llu, acknowledged %llu, conflated or spilled %llu\n",
              static_cast<unsigned long long>(m.md.published.load()),
              static_cast<unsigned long long>(m.md.acknowledged.load()),
              static_cast<unsigned long long>(lost));
  // The lane is stopped before its spill directory is removed. The servers' data and logs stay in
  // the work directory until the next run clears it.
  lane.stop();
  std::filesystem::remove_all(o.work + "/spill");
  return 0;
}
