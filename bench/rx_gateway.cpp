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
//   bench_rx_gateway --port P --count N --store DIR [--path queue|callback]
//                    [--active-wait-us W] [--latency --skip K]
//
// Prints one line when done: "RESULT received=<records> last_ns=<CLOCK_MONOTONIC of the last
// record taken> hwm_kib=<peak resident> cpu_ns=<processor time of the process>
// consumer_cpu_ns=<of the consumer thread, queue path only>" and, with --latency,
// " p50_ns= p99_ns= p999_ns=" over the stamps of the records after the first K.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bench_clock.hpp"
#include "fixgw/gateway.hpp"
#include "latency_stats.hpp"

namespace {

struct Options {
  int port = 0;
  int64_t count = 0;
  std::string store;
  bool latency = false;
  int64_t skip = 0;
  bool callback = false;
  int64_t activeWaitMicros = 0;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--port") o.port = std::atoi(next().c_str());
    if (a == "--count") o.count = std::atoll(next().c_str());
    if (a == "--store") o.store = next();
    if (a == "--latency") o.latency = true;
    if (a == "--skip") o.skip = std::atoll(next().c_str());
    if (a == "--path") o.callback = next() == "callback";
    if (a == "--active-wait-us") o.activeWaitMicros = std::atoll(next().c_str());
  }
  return o;
}

// What the application side counts, on whichever thread receives the records.
struct Counts {
  explicit Counts(const Options& o)
      : latency(o.latency), samples(o.latency ? static_cast<size_t>(o.count) : 0) {}
  // One record at `now`.
  void take(const fix::MarketData& md, int64_t now) {
    // The load source writes its send time into the MDReqID, the one field of a snapshot
    // that reaches the record.
    if (latency) samples.add(now - std::atoll(md.MDReqID.c_str()));
    lastNanos.store(now, std::memory_order_relaxed);
    received.fetch_add(1, std::memory_order_release);
  }
  const bool latency;
  bench::LatencySamples samples;
  std::atomic<int64_t> received{0};
  std::atomic<int64_t> lastNanos{0};
};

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
  if (o.port <= 0 || o.count <= 0 || o.store.empty()) {
    std::fprintf(stderr,
                 "usage: bench_rx_gateway --port P --count N --store DIR [--path queue|callback] "
                 "[--active-wait-us W] [--latency --skip K]\n");
    return 2;
  }
  std::map<std::string, std::string> env = {{"ORLEQ_HOST", "127.0.0.1"},
                                            {"ORLEQ_PORT", std::to_string(o.port)},
                                            {"ORLEQ_USE_PROXY", "false"},
                                            {"FIX_STORE_DIR", o.store}};
  Counts counts(o);
  fix::GatewayOptions options;
  options.env = [env](const std::string& key) -> std::optional<std::string> {
    auto it = env.find(key);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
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
        if (counts.received.load(std::memory_order_relaxed) >= o.count) break;
      }
      consumerCpu.store(bench::threadCpuNanos() - cpuAtStart);
    });
  }

  if (fix::Error e = gw->Connect("ORLEQ2")) {
    std::fprintf(stderr, "connect: %s\n", e.message().c_str());
    stop = true;
    if (consumer.joinable()) consumer.join();
    return 1;
  }

  // Done when every record is taken, or, should the queue have dropped some, when the last
  // message has been processed and the queue is empty.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (counts.received.load() < o.count && std::chrono::steady_clock::now() < giveUp) {
    // The status snapshot is taken every few milliseconds only, off the consumer's path.
    const int64_t inSeqNum = gw->GetDetailedStatus().at("ORLEQ2").InSeqNum;
    if (inSeqNum >= o.count + 1 && (o.callback || gw->GetMarketData().size() == 0)) {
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
                     " cpu_ns=" + std::to_string(cpu) +
                     " consumer_cpu_ns=" + std::to_string(consumerCpu.load());
  // Every sample was added before the count that ended the run (release, then acquire).
  if (o.latency) line += counts.samples.summary(static_cast<size_t>(o.skip));
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  gw.reset();
  return 0;
}
