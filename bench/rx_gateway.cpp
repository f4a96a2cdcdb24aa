// Receiver (a) of the end-to-end benchmarks: our gateway as the product runs it. FIXGateway
// from NewFIXGateway with the product's timings, the market data session "ORLEQ2" connected
// straight to the load source (no proxy), its store directory on the normal disk, every
// message logged to standard error (which the driver sends to a file). A consumer thread
// takes the records off GetMarketData() and counts them (in the latency runs at a real-time
// priority one above the gateway's threads).
//
//   bench_rx_gateway --port P --count N --store DIR [--latency --skip K]
//
// Prints one line when done: "RESULT received=<records> last_ns=<CLOCK_MONOTONIC of the last
// record taken> hwm_kib=<peak resident>" and, with --latency, " p50_ns= p99_ns= p999_ns="
// over the stamps of the records after the first K.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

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
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  if (o.port <= 0 || o.count <= 0 || o.store.empty()) {
    std::fprintf(stderr, "usage: bench_rx_gateway --port P --count N --store DIR [--latency]\n");
    return 2;
  }
  std::map<std::string, std::string> env = {{"ORLEQ_HOST", "127.0.0.1"},
                                            {"ORLEQ_PORT", std::to_string(o.port)},
                                            {"ORLEQ_USE_PROXY", "false"},
                                            {"FIX_STORE_DIR", o.store}};
  auto gw = fix::NewFIXGateway([env](const std::string& key) -> std::optional<std::string> {
    auto it = env.find(key);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });

  std::atomic<int64_t> received{0};
  std::atomic<int64_t> lastNanos{0};
  std::atomic<bool> stop{false};
  bench::LatencySamples samples(o.latency ? static_cast<size_t>(o.count) : 0);

  std::thread consumer([&] {
    // Under real-time scheduling (the latency runs) the consumer, the thread that acts on the
    // records, runs one priority above the gateway's own threads, as a deployment that cares
    // for latency sets it: a record handed over is taken at once, and the reader's bookkeeping
    // of the read (its log write) and its next read follow.
    int policy = 0;
    sched_param param{};
    if (::pthread_getschedparam(::pthread_self(), &policy, &param) == 0 && policy == SCHED_FIFO) {
      param.sched_priority += 1;
      ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param);
    }
    auto& queue = gw->GetMarketData();
    // Records are taken in bursts, as a busy consumer takes them.
    std::vector<fix::MarketData> burst;
    burst.reserve(256);
    while (!stop.load(std::memory_order_relaxed)) {
      burst.clear();
      if (queue.takeSomeFor(burst, 256, std::chrono::milliseconds(100)) == 0) continue;
      int64_t now = bench::monotonicNanos();
      for (const fix::MarketData& md : burst) {
        // The load source writes its send time into the MDReqID, the one field of a snapshot
        // that reaches the record.
        if (o.latency) samples.add(now - std::atoll(md.MDReqID.c_str()));
      }
      lastNanos.store(now, std::memory_order_relaxed);
      const auto n = static_cast<int64_t>(burst.size());
      if (received.fetch_add(n, std::memory_order_relaxed) + n >= o.count) return;
    }
  });

  if (fix::Error e = gw->Connect("ORLEQ2")) {
    std::fprintf(stderr, "connect: %s\n", e.message().c_str());
    return 1;
  }

  // Done when every record is taken, or, should the queue have dropped some, when the last
  // message has been processed and the queue is empty.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (received.load() < o.count && std::chrono::steady_clock::now() < giveUp) {
    // The status snapshot is taken every few milliseconds only, off the consumer's path.
    const int64_t inSeqNum = gw->GetDetailedStatus().at("ORLEQ2").InSeqNum;
    if (inSeqNum >= o.count + 1 && gw->GetMarketData().size() == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (gw->GetMarketData().size() == 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  consumer.join();

  std::string line = "RESULT received=" + std::to_string(received.load()) +
                     " last_ns=" + std::to_string(lastNanos.load()) +
                     " hwm_kib=" + std::to_string(bench::peakResidentKiB());
  if (o.latency) line += samples.summary(static_cast<size_t>(o.skip));
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  gw.reset();
  return 0;
}
