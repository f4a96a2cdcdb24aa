// The inbound framing path per message: cut the stream into messages, validate BodyLength and
// CheckSum, and look up MsgType (35) and MsgSeqNum (34), over a stream of realistic market data
// snapshots. The reference is one memchr pass for SOH over the same bytes, the plain way to
// find every field; each pipeline row also shows its time per message as a multiple of that
// pass measured in the same run ("x_memchr").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "framing.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int kMessages = 1000;
constexpr size_t kReadSize = 64 * 1024;  // what the reader asks of the socket at a time

// A MarketDataSnapshotFullRefresh for XAUUSD as the provider sends it: `entries` book levels,
// bids and asks in turn, around a realistic mid price.
std::string snapshot(int64_t seqNum, int entries) {
  const int64_t ms = 9 * 3600 * 1000 + 5 * 60 * 1000 + seqNum * 7;  // 7 ms apart
  std::string body = fmt::format(
      "35=W\x01"
      "49=ORLEQ\x01"
      "56=ORLEQ2\x01"
      "34={}\x01"
      "52=20240107-{:02d}:{:02d}:{:02d}.{:03d}\x01"
      "262=MD_1704618303042_XAUUSD\x01"
      "55=XAUUSD\x01"
      "268={}\x01",
      seqNum, ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000, entries);
  const double mid = 2034.30 + static_cast<double>(seqNum % 17) * 0.01;
  for (int i = 0; i < entries; ++i) {
    const bool bid = i % 2 == 0;
    const int level = i / 2;
    const double px = bid ? mid - 0.15 - level * 0.05 : mid + 0.15 + level * 0.05;
    body += fmt::format(
        "269={}\x01"
        "270={:.2f}\x01"
        "271={}\x01",
        bid ? 0 : 1, px, 5 + (seqNum + i) % 20);
  }
  return fix::buildMessage("FIX.4.4", body);
}

std::string stream(int entries) {
  std::string out;
  for (int64_t seq = 1; seq <= kMessages; ++seq) out += snapshot(seq, entries);
  return out;
}

const std::string& streamFor(int entries) {
  static const std::string two = stream(2);
  static const std::string ten = stream(10);
  return entries == 2 ? two : ten;
}

// What the reader does with each whole message before dispatching it.
inline void handle(std::string_view msg) {
  fix::Error err = fix::validateMessage(msg);
  benchmark::DoNotOptimize(err);
  std::string_view type = fix::extractTag(msg, "35");
  std::string_view seq = fix::extractTag(msg, "34");
  benchmark::DoNotOptimize(type.data());
  benchmark::DoNotOptimize(seq.data());
}

// One pass for SOH over the bytes; counts fields.
size_t memchrPass(std::string_view data) {
  size_t fields = 0;
  const char* p = data.data();
  const char* end = p + data.size();
  while ((p = static_cast<const char*>(std::memchr(p, fix::SOH, static_cast<size_t>(end - p)))) !=
         nullptr) {
    ++fields;
    ++p;
  }
  return fields;
}

// CPU time of this thread: other work on the machine does not count against either side of
// the ratio.
std::chrono::nanoseconds cpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Nanoseconds per message of the memchr pass over `data`, measured for about `budget` of CPU time.
double memchrNanosPerMessage(std::string_view data, std::chrono::nanoseconds budget) {
  int64_t passes = 0;
  const auto start = cpuNow();
  auto now = start;
  do {
    benchmark::DoNotOptimize(memchrPass(data));
    ++passes;
    now = cpuNow();
  } while (now - start < budget);
  return static_cast<double>((now - start).count()) / static_cast<double>(passes * kMessages);
}

// Items and bytes per second, CPU nanoseconds per message, and that as a multiple of the memchr
// pass.
void reportPerMessage(benchmark::State& state, std::string_view data,
                      std::chrono::nanoseconds cpuElapsed) {
  const int64_t messages = static_cast<int64_t>(state.iterations()) * kMessages;
  state.SetItemsProcessed(messages);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
  const double ns = static_cast<double>(cpuElapsed.count()) / static_cast<double>(messages);
  state.counters["ns_per_msg"] = ns;
  state.counters["x_memchr"] =
      ns / memchrNanosPerMessage(data, std::clamp<std::chrono::nanoseconds>(cpuElapsed, 5ms, 50ms));
}

// The whole stream in one buffer.
void BM_SplitValidateLookup(benchmark::State& state) {
  const std::string& data = streamFor(static_cast<int>(state.range(0)));
  std::vector<std::string_view> pieces;
  pieces.reserve(kMessages + 1);
  const auto start = cpuNow();
  for (auto _ : state) {
    fix::splitFIXMessages(data, pieces);
    for (std::string_view msg : pieces) handle(msg);
  }
  reportPerMessage(state, data, cpuNow() - start);
  if (pieces.size() != kMessages) state.SkipWithError("the stream did not split into messages");
}
BENCHMARK(BM_SplitValidateLookup)->ArgName("entries")->Arg(2)->Arg(10);

// As the reader meets the stream: reads of 64 KiB, each joined to the unfinished tail of
// the previous one.
void BM_ReaderChunks(benchmark::State& state) {
  const std::string& data = streamFor(static_cast<int>(state.range(0)));
  std::vector<std::string_view> pieces;
  std::string carried;
  std::string joined;
  int64_t handled = 0;
  const auto start = cpuNow();
  for (auto _ : state) {
    for (size_t at = 0; at < data.size(); at += kReadSize) {
      joined.assign(carried);
      joined.append(data, at, kReadSize);
      carried.clear();
      fix::splitFIXMessages(joined, pieces);
      for (size_t i = 0; i < pieces.size(); ++i) {
        if (i + 1 == pieces.size() && !fix::isCompleteMessage(pieces[i])) {
          carried.assign(pieces[i]);
        } else {
          handle(pieces[i]);
          ++handled;
        }
      }
    }
  }
  reportPerMessage(state, data, cpuNow() - start);
  if (handled != static_cast<int64_t>(state.iterations()) * kMessages)
    state.SkipWithError("messages were lost between reads");
}
BENCHMARK(BM_ReaderChunks)->ArgName("entries")->Arg(2)->Arg(10);

void BM_MemchrPass(benchmark::State& state) {
  const std::string& data = streamFor(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(memchrPass(data));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMessages);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_MemchrPass)->ArgName("entries")->Arg(2)->Arg(10);

}  // namespace
