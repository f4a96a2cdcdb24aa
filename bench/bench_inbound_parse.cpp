// The framing benchmark: what the inbound path spends on the bytes of one market data message,
// against QuickFIX's parse of the same bytes and against the floor of the hardware (one memchr
// pass for SOH). All three take the same stream of realistic snapshots with two and with ten
// entries and incremental refreshes, in reads of 64 KiB as a session's reader does.
//
// Ours: the reader's split, the message's validation, the lookups of 8 (with the comparison to
// the session's BeginString), 35, 49 and 56 (with the CompID comparison) and of 34 (read as a
// number), and the market data handlers' parse into records. QuickFIX: its Parser, FIX::Message
// built with the data dictionary, BodyLength and CheckSum checked, the same four header fields and
// every entry's type, price and size read as an application reads them.
//
// Then what a session's options add to ours per message, beside it: their checks alone, as a
// session that uses none of them makes them (onMessage not overridden, no book, no validation:
// the same as ours), the full book of ten levels (book_depth) and the check against the data
// dictionary (validate).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench_messages.hpp"
#include "dictionary/dictionary.hpp"
#include "fixgw/event_handler.hpp"
#include "fixgw/records.hpp"
#include "fixgw/session_config.hpp"
#include "handlers/market_data_parse.hpp"
#include "handlers/order_books.hpp"
#include "qf_parse.hpp"
#include "wire/message.hpp"

namespace {

constexpr int kMessages = 999;  // a third of each kind
constexpr size_t kReadSize = 64 * 1024;

const std::string& stream() {
  static const std::string s = bench::mixedStream(kMessages);
  return s;
}

struct Totals {
  double sum = 0;
  size_t records = 0;
  size_t errors = 0;
};

// One message as processMessage and the market data handlers see it, less the log lines, the
// sequence file and the queue.
void processOurs(const fix::MessageView& msg, Totals& t) {
  if (fix::Error e = msg.validate()) ++t.errors;
  if (msg.field("8") != "FIX.4.4") ++t.errors;  // the session's BeginString
  // As the reader looks them up, 34 read as a number.
  const std::string_view msgType = msg.field("35");
  if (msg.field("49") != bench::kProvider || msg.field("56") != bench::kSession) ++t.errors;
  t.sum += static_cast<double>(fix::parseDecimalInt(msg.field("34")).value_or(-1));
  if (msgType == "W") {
    fix::MarketData md = fix::readSnapshotQuote(msg, bench::kSession, fix::WallTime{});
    t.sum += md.Bid + md.Ask + md.BidSize + md.AskSize;
    ++t.records;
    benchmark::DoNotOptimize(md);
  } else if (msgType == "X") {
    fix::readIncrementalQuotes(
        msg, bench::kSession, fix::WallTime{},
        [](void* totals, fix::MarketData&& md) {
          auto* tt = static_cast<Totals*>(totals);
          tt->sum += md.Bid + md.Ask + md.BidSize + md.AskSize;
          ++tt->records;
          benchmark::DoNotOptimize(md);
        },
        &t);
  }
}

// The reader's loop over the stream: each read of 64 KiB joined to the unfinished rest of
// the previous one, split, the complete messages processed, the rest carried. The reader reads
// straight behind the carried text in its buffer, so the bytes are copied only by the kernel;
// here the stream already lies in one piece, and the carried text and the new read are one
// view into it.
// `also` runs on each message after what the reader always does: a session option's work.
template <typename Also>
size_t runOurs(const std::string& bytes, Totals& t, Also&& also) {
  const std::string_view all(bytes);
  std::vector<fix::MessageView> pieces;
  size_t messages = 0;
  size_t carried = 0;  // where the unfinished rest begins
  for (size_t end = 0; end < all.size();) {
    end = std::min(all.size(), end + kReadSize);
    const std::string_view buffer = all.substr(carried, end - carried);
    fix::splitMessages(buffer, pieces);
    size_t consumed = buffer.size();
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (i + 1 == pieces.size() && !pieces[i].complete()) {
        consumed = static_cast<size_t>(pieces[i].text().data() - buffer.data());
        break;
      }
      processOurs(pieces[i], t);
      also(pieces[i]);
      ++messages;
    }
    carried += consumed;
  }
  return messages;
}

// The floor: every SOH of the stream found with memchr, nothing else.
size_t runFloor(const std::string& bytes) {
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  size_t fields = 0;
  while (const void* hit = std::memchr(p, '\x01', static_cast<size_t>(end - p))) {
    p = static_cast<const char*>(hit) + 1;
    ++fields;
  }
  return fields;
}

size_t runOurs(const std::string& bytes, Totals& t) {
  return runOurs(bytes, t, [](const fix::MessageView&) {});
}

void BM_Ours(benchmark::State& state) {
  const std::string& bytes = stream();
  Totals t;
  for (auto _ : state) {
    size_t n = runOurs(bytes, t);
    if (n != kMessages) state.SkipWithError("messages lost in the split");
  }
  if (t.errors != 0) state.SkipWithError("a message failed its checks");
  benchmark::DoNotOptimize(t.sum);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMessages);
  state.counters["ns_per_msg"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kMessages,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Ours);

void setPerMessage(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMessages);
  state.counters["ns_per_msg"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kMessages,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Ours with each message through the options' checks as a session without them makes them:
// the program's onMessage looked for (the handler's own is found at the first message and not
// called again), then book_depth, validate, strict_sequence, resend_request_chunk_size and
// reject_unknown_types each read and found off.
void BM_OursOptionsOff(benchmark::State& state) {
  const std::string& bytes = stream();
  Totals t;
  const std::string session(bench::kSession);
  fix::SessionConfig config;
  fix::EventHandler handler;
  // Read from memory on every message, as a session's settings are.
  benchmark::DoNotOptimize(&config);
  benchmark::DoNotOptimize(&handler);
  for (auto _ : state) {
    size_t n = runOurs(bytes, t, [&](const fix::MessageView& msg) {
      if (config.StrictSequence || config.ResendRequestChunkSize > 0 || config.Validate) ++t.errors;
      if (handler.takesMessages()) handler.onMessage(session, msg);
      if (config.BookDepth > 0 || config.RejectUnknownTypes) ++t.errors;
    });
    if (n != kMessages) state.SkipWithError("messages lost in the split");
  }
  if (t.errors != 0) state.SkipWithError("an option was on");
  benchmark::DoNotOptimize(t.sum);
  setPerMessage(state);
}
BENCHMARK(BM_OursOptionsOff);

// Ours with book_depth = 10: every snapshot and refresh applied to the symbol's book, and the
// Book record made.
void BM_OursWithBook(benchmark::State& state) {
  const std::string& bytes = stream();
  Totals t;
  fix::OrderBooks books(10);
  std::vector<fix::Book> changed;
  for (auto _ : state) {
    size_t n = runOurs(bytes, t, [&](const fix::MessageView& msg) {
      books.apply(msg, bench::kSession, fix::WallTime{}, changed);
      t.records += changed.size();
      benchmark::DoNotOptimize(changed.data());
      changed.clear();
    });
    if (n != kMessages) state.SkipWithError("messages lost in the split");
  }
  benchmark::DoNotOptimize(t.sum);
  setPerMessage(state);
}
BENCHMARK(BM_OursWithBook);

// Ours with validate = true against the counterparts' dictionary.
void BM_OursValidated(benchmark::State& state) {
  const std::string& bytes = stream();
  fix::Result<std::shared_ptr<const fix::Dictionary>> dictionary =
      fix::Dictionary::load(BENCH_DICTIONARY);
  if (dictionary.err) {
    state.SkipWithError(dictionary.err.message().c_str());
    return;
  }
  const fix::Dictionary& d = **dictionary.value;
  Totals t;
  for (auto _ : state) {
    size_t n = runOurs(bytes, t, [&](const fix::MessageView& msg) {
      if (fix::validateMessage(d, msg)) ++t.errors;
    });
    if (n != kMessages) state.SkipWithError("messages lost in the split");
  }
  if (t.errors != 0) state.SkipWithError("a message failed the dictionary's check");
  benchmark::DoNotOptimize(t.sum);
  setPerMessage(state);
}
BENCHMARK(BM_OursValidated);

void BM_QuickFIX(benchmark::State& state) {
  const std::string& bytes = stream();
  static bench::QuickfixParse qf(BENCH_DICTIONARY);
  double sum = 0;
  for (auto _ : state) {
    size_t n = qf.parseStream(bytes, kReadSize, sum);
    if (n != kMessages) state.SkipWithError("QuickFIX lost messages");
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMessages);
  state.counters["ns_per_msg"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kMessages,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_QuickFIX);

void BM_MemchrFloor(benchmark::State& state) {
  const std::string& bytes = stream();
  for (auto _ : state) benchmark::DoNotOptimize(runFloor(bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMessages);
  state.counters["ns_per_msg"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kMessages,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MemchrFloor);

}  // namespace

BENCHMARK_MAIN();
