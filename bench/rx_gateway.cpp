// Receiver (a) of the end-to-end benchmarks: our gateway as the product runs it, made by
// OpenFIXGateway with the product's timings, the market data session "ORLEQ2" connected
// straight to the load source (no proxy), its store directory on the normal disk, every
// message logged to standard error (which the driver sends to a file). Two ways for the
// application to get the records, as a program that embeds the gateway chooses:
//
//   --path queue     (default) a consumer thread takes them off GetMarketData() with take(),
//                    one record at a time; --active-wait-us W lets a taker watch the empty
//                    queue that long before it sleeps (GatewayOptions::queueActiveWait)
//   --path callback  an EventHandler's onMarketData, called on the session's reader; no queues
//
//   bench_rx_gateway --port P [--port P2 ...] --count N --store DIR [--path queue|callback]
//                    [--active-wait-us W] [--latency --skip K [--per-session]]
//                    [--heartbeat S]
//
// With several ports, or with --heartbeat, as many market data sessions (MD1, MD2, ...)
// receive at once, N messages each, from a settings file written next to the store, each
// sending its Heartbeat every S seconds when given; the first K records of each session are
// the warm-up. The sessions share the one market data queue; with callbacks, each session's
// reader calls the handler.
//
// Prints one line when done: "RESULT received=<records> last_ns=<CLOCK_MONOTONIC of the last
// record taken> hwm_kib=<peak resident> rss_kib=<resident now> threads=<the process's>
// cpu_ns=<processor time of the process> consumer_cpu_ns=<of the consumer thread, queue path
// only>" and, with --latency, " p50_ns= p99_ns= p999_ns=" over the stamps of every session's
// records after its first K. With --per-session, before it, one line per session:
// "SESSION <id> p50_ns= p99_ns= p999_ns= samples=" over that session's alone.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_clock.hpp"
#include "fixgw/gateway.hpp"
#include "latency_stats.hpp"

namespace {

struct Options {
  std::vector<int> ports;
  int64_t count = 0;
  std::string store;
  bool latency = false;
  int64_t skip = 0;
  bool callback = false;
  int64_t activeWaitMicros = 0;
  bool perSession = false;
  int heartbeatSeconds = 0;  // 0: the product's interval
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--port") o.ports.push_back(std::atoi(next().c_str()));
    if (a == "--count") o.count = std::atoll(next().c_str());
    if (a == "--store") o.store = next();
    if (a == "--latency") o.latency = true;
    if (a == "--skip") o.skip = std::atoll(next().c_str());
    if (a == "--path") o.callback = next() == "callback";
    if (a == "--active-wait-us") o.activeWaitMicros = std::atoll(next().c_str());
    if (a == "--per-session") o.perSession = true;
    if (a == "--heartbeat") o.heartbeatSeconds = std::atoi(next().c_str());
  }
  return o;
}

// What the application side counts, on whichever threads receive the records: the queue's
// consumer, or each session's reader.
class Counts {
 public:
  // A set of samples per session, with room for all of them: a set that grew during the run
  // would add its copying to the figures. Each set is written by one thread only (the
  // consumer, or that session's reader), so no lock is taken on the way.
  Counts(const Options& o, const std::vector<std::string>& sessions) : latency_(o.latency) {
    for (const std::string& id : sessions)
      perSession_.emplace(id, bench::LatencySamples(static_cast<size_t>(o.count)));
  }
  // One record at `now`.
  void take(const fix::MarketData& md, int64_t now) {
    // The load source writes its send time into the MDReqID, the one field of a snapshot
    // that reaches the record.
    if (latency_) {
      auto it = perSession_.find(md.SessionID);
      if (it != perSession_.end()) it->second.add(now - std::atoll(md.MDReqID.c_str()));
    }
    int64_t seen = lastNanos.load(std::memory_order_relaxed);
    while (seen < now && !lastNanos.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
    received.fetch_add(1, std::memory_order_release);
  }
  // The percentiles over every session's samples, the first `skip` of each left out. Called
  // once every record is counted (the release above, then an acquire).
  std::string summary(size_t skip) const {
    bench::LatencySamples all(0);
    for (const auto& [id, samples] : perSession_) all.join(samples, skip);
    return all.summary(0);
  }
  // One "SESSION <id> ..." line per session, each over its own samples after its first `skip`.
  std::string sessionLines(size_t skip) const {
    std::string out;
    for (const auto& [id, samples] : perSession_)
      out += "SESSION " + id + samples.summary(skip) + "\n";
    return out;
  }
  std::atomic<int64_t> received{0};
  std::atomic<int64_t> lastNanos{0};

 private:
  const bool latency_;
  std::map<std::string, bench::LatencySamples> perSession_;
};

// The settings file of `ports.size()` market data sessions MD1, MD2, ..., each to the load
// source on its port, all logged under the built-in session's name; their IDs.
std::vector<std::string> writeSettings(const std::string& path, const std::string& store,
                                       const std::vector<int>& ports, int heartbeatSeconds) {
  std::ofstream out(path);
  out << "store_dir = \"" << store << "\"\n"
      << "[default]\nhost = \"127.0.0.1\"\ntarget_comp_id = \"ORLEQ\"\nuse_proxy = false\n";
  std::vector<std::string> ids;
  for (size_t i = 0; i < ports.size(); ++i) {
    ids.push_back("MD" + std::to_string(i + 1));
    out << "[session." << ids.back() << "]\nname = \"ORLEQ Market Data Feed\"\nport = " << ports[i]
        << "\nsender_comp_id = \"ORLEQ2\"\nusername = \"ORLEQ2\"\n";
    if (heartbeatSeconds > 0) out << "heartbeat_interval = " << heartbeatSeconds << "\n";
  }
  return ids;
}

class CountingHandler final : public fix::EventHandler {
 public:
  explicit CountingHandler(Counts& counts) : counts_(counts) {}
  void onMarketData(const fix::MarketData& quote) override {
    counts_.take(quote, bench::monotonicNanos());
  }

 private:
  Counts& counts_;
};

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const bool portsOk =
      !o.ports.empty() && std::all_of(o.ports.begin(), o.ports.end(), [](int p) { return p > 0; });
  if (!portsOk || o.count <= 0 || o.store.empty()) {
    std::fprintf(stderr,
                 "usage: bench_rx_gateway --port P [--port P2 ...] --count N --store DIR "
                 "[--path queue|callback] [--active-wait-us W] [--latency --skip K "
                 "[--per-session]] [--heartbeat S]\n");
    return 2;
  }
  // Every record of every session.
  const int64_t total = o.count * static_cast<int64_t>(o.ports.size());
  fix::GatewayOptions options;
  std::vector<std::string> sessions;
  if (o.ports.size() == 1 && o.heartbeatSeconds <= 0) {
    // The product's own market data session, pointed at the load source.
    sessions = {"ORLEQ2"};
    std::map<std::string, std::string> env = {{"ORLEQ_HOST", "127.0.0.1"},
                                              {"ORLEQ_PORT", std::to_string(o.ports[0])},
                                              {"ORLEQ_USE_PROXY", "false"},
                                              {"FIX_STORE_DIR", o.store}};
    options.env = [env](const std::string& key) -> std::optional<std::string> {
      auto it = env.find(key);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
  } else {
    options.settingsFile = o.store + ".toml";
    sessions = writeSettings(options.settingsFile, o.store, o.ports, o.heartbeatSeconds);
  }
  Counts counts(o, sessions);
  if (o.callback) {
    options.handler = std::make_shared<CountingHandler>(counts);
    options.queues = false;
  }
  options.queueActiveWait = std::chrono::microseconds(o.activeWaitMicros);
  auto opened = fix::OpenFIXGateway(std::move(options));
  if (!opened.ok()) {
    std::fprintf(stderr, "open: %s\n", opened.err.message().c_str());
    return 1;
  }
  std::unique_ptr<fix::FIXGateway> gw = std::move(opened.value).get();

  std::atomic<bool> stop{false};
  std::atomic<int64_t> consumerCpu{0};
  std::thread consumer;
  if (!o.callback) {
    consumer = std::thread([&] {
      const int64_t cpuAtStart = bench::threadCpuNanos();
      auto& queue = gw->GetMarketData();
      // One record at a time, as a program that acts on each quote takes them.
      while (!stop.load(std::memory_order_relaxed)) {
        std::optional<fix::MarketData> md = queue.takeFor(std::chrono::milliseconds(100));
        if (!md) continue;
        counts.take(*md, bench::monotonicNanos());
        if (counts.received.load(std::memory_order_relaxed) >= total) break;
      }
      consumerCpu.store(bench::threadCpuNanos() - cpuAtStart);
    });
  }

  // One at a time: the load source answers the Logons in this order.
  for (const std::string& id : sessions) {
    if (fix::Error e = gw->Connect(id)) {
      std::fprintf(stderr, "connect %s: %s\n", id.c_str(), e.message().c_str());
      stop = true;
      if (consumer.joinable()) consumer.join();
      return 1;
    }
  }

  // Done when every record is taken, or, should the queue have dropped some, when the last
  // message has been processed and the queue is empty.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  auto allProcessed = [&] {
    // The status snapshot is taken every few milliseconds only, off the consumer's path.
    const auto status = gw->GetDetailedStatus();
    for (const std::string& id : sessions)
      if (status.at(id).InSeqNum < o.count + 1) return false;
    return true;
  };
  while (counts.received.load() < total && std::chrono::steady_clock::now() < giveUp) {
    if (allProcessed() && (o.callback || gw->GetMarketData().size() == 0)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (o.callback || gw->GetMarketData().size() == 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  if (consumer.joinable()) consumer.join();
  // Read before the gateway goes: its Logout and the joins are not the run's work.
  const int64_t cpu = bench::processCpuNanos();

  std::string line = "RESULT received=" + std::to_string(counts.received.load()) +
                     " last_ns=" + std::to_string(counts.lastNanos.load()) +
                     " hwm_kib=" + std::to_string(bench::peakResidentKiB()) +
                     " rss_kib=" + std::to_string(bench::residentKiB()) +
                     " threads=" + std::to_string(bench::processThreads()) +
                     " cpu_ns=" + std::to_string(cpu) +
                     " consumer_cpu_ns=" + std::to_string(consumerCpu.load());
  // Every sample was added before the count that ended the run (release, then acquire).
  if (o.latency) line += counts.summary(static_cast<size_t>(o.skip));
  if (o.latency && o.perSession)
    std::printf("%s", counts.sessionLines(static_cast<size_t>(o.skip)).c_str());
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  gw.reset();
  return 0;
}
