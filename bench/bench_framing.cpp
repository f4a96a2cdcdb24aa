#include <benchmark/benchmark.h>

#include "framing.hpp"

static void BM_Placeholder(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fix::calculateChecksum("8=FIX.4.4"));
}
BENCHMARK(BM_Placeholder);
