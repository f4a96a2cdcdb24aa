// The order table at and past its cap: what adding one order costs when the table already holds
// n orders, all of them live (none can make room, so the table grows), or all finished but the
// newest (each new order makes room for itself). Both must stay flat as n grows: the table's
// lock is the session's order entry, and an add that walked the table would stall every sender
// at a hundred thousand live orders. Reported with google-benchmark's complexity fit.
//
//   build-bench/bin/bench_order_table [--benchmark_min_time=0.1]
#include <benchmark/benchmark.h>

#include <string>

#include "orders/order_table.hpp"

namespace {

fix::OrderIdentity limitBuy() {
  fix::OrderIdentity o;
  o.Symbol = "XAUUSD";
  o.OrderQty = 1;
  o.Type = fix::OrdType::Limit;
  o.Price = 2600;
  return o;
}

void finish(fix::OrderTable& table, const std::string& clOrdID) {
  fix::ExecutionReport r;
  r.ClOrdID = clOrdID;
  r.LPOrderID = "E-" + clOrdID;
  r.ExecType = "F";
  r.OrdStatus = "2";
  r.CumQty = 1;
  benchmark::DoNotOptimize(table.apply(r));
}

// Adds past n orders already there; `finished`: those n are all finished, so each add makes
// room for itself.
void addPast(benchmark::State& state, bool finished) {
  const auto n = static_cast<size_t>(state.range(0));
  fix::OrderTable table("BENCH");
  const fix::OrderIdentity order = limitBuy();
  size_t next = 0;
  for (; next < n; ++next) {
    const std::string id = "C-" + std::to_string(next);
    table.added(id, order, fix::WallTime{});
    if (finished) finish(table, id);
  }
  for (auto _ : state) {
    const std::string id = "C-" + std::to_string(next++);
    table.added(id, order, fix::WallTime{});
    if (finished) {
      state.PauseTiming();
      finish(table, id);
      state.ResumeTiming();
    }
  }
  state.SetComplexityN(state.range(0));
}

void BM_AddPastLiveOrders(benchmark::State& state) {
  addPast(state, false);
}
void BM_AddMakingRoom(benchmark::State& state) {
  addPast(state, true);
}

constexpr int64_t kCap = static_cast<int64_t>(fix::OrderTable::kMaxOrders);
BENCHMARK(BM_AddPastLiveOrders)
    ->Arg(kCap / 10)
    ->Arg(kCap)
    ->Arg(2 * kCap)
    ->Iterations(20000)
    ->Complexity();
BENCHMARK(BM_AddMakingRoom)->Arg(kCap)->Arg(2 * kCap)->Iterations(20000)->Complexity();

}  // namespace

BENCHMARK_MAIN();
