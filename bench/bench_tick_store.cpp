// The tick service's store: ticks written in transactions of 1,000 rows, and the latest 100
// and 1,000 read back from a store of a million rows (the console tool's and the page's asks).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tick_store.hpp"

namespace {

// Times appends to a tick store and queries of its latest rows, using made-up ticks in a temporary
// directory. Ticks are 1 ms apart by their number, so callers pass a rising first number to keep
// time moving forward: batch(1000, 1000) runs from 1,000,000 to 1,999,000 µs.
std::vector<ticks::Tick> batch(int64_t first, int n) {
  std::vector<ticks::Tick> out(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    ticks::Tick& t = out[static_cast<size_t>(i)];
    t.timeUs = (first + i) * 1000;
    t.bid = 2650 + (i % 100) * 0.01;
    t.ask = t.bid + 0.35;
    t.bidSize = 1;
    t.askSize = 2;
    t.lp = "ORLEQ2";
  }
  return out;
}

struct Store {
  explicit Store(const std::string& name) : dir(std::filesystem::temp_directory_path() / name) {
    // Clears what an interrupted run may have left, so the store starts empty.
    std::filesystem::remove_all(dir);
    store = std::move(ticks::TickStore::open(dir / "XAUUSD").value).get();
  }
  ~Store() {
    // The store is closed before its files are deleted.
    store.reset();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  std::unique_ptr<ticks::TickStore> store;
};

void BM_AppendThousandRowTransactions(benchmark::State& state) {
  Store s("bench-tick-store-append");
  int64_t next = 0;
  for (auto _ : state) {
    auto rows = batch(next, 1000);
    next += 1000;
    if (s.store->append(rows)) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_AppendThousandRowTransactions)->Unit(benchmark::kMillisecond);

void BM_LatestOfAMillion(benchmark::State& state) {
  // Static, because the library calls this function repeatedly and for both limits; the million
  // rows are written only while the store is still empty.
  static Store s("bench-tick-store-read");
  if (s.store->lastSeq() == 0) {
    for (int64_t i = 0; i < 1'000'000; i += 1000) {
      auto rows = batch(i, 1000);
      (void)s.store->append(rows);
    }
  }
  const int limit = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto got = s.store->query({limit, {}, {}});
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_LatestOfAMillion)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
