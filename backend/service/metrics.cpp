/*
 * Sorts acknowledgement times into buckets and writes them, with the bus counters, in the
 * Prometheus text format. observe adds a sample to a single bucket, and the histogram's render
 * sums the buckets into the cumulative figures the format asks for. The histogram's atomics are
 * relaxed and read without a lock, so buckets, sum and count may differ by samples being added
 * during a render.
 */
#include "metrics.hpp"

#include <fmt/format.h>

namespace fix::service {

void AckHistogram::observe(std::chrono::nanoseconds d) {
  const double s = static_cast<double>(d.count()) / 1e9;
  // Finds the first bound not below the sample, so the bounds must ascend. With bounds of 0.1 and
  // 1, say, 0.1 s goes to slot 0, 0.5 s to slot 1 and 3 s to slot 2, the extra slot past the last
  // bound.
  size_t i = 0;
  while (i < kBounds.size() && s > kBounds[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
  sumNs_.fetch_add(static_cast<uint64_t>(d.count()), std::memory_order_relaxed);
}

void AckHistogram::render(std::string& out, const std::string& name,
                          const std::string& labels) const {
  uint64_t cumulative = 0;
  for (size_t i = 0; i < kBounds.size(); ++i) {
    // Each line counts all samples up to its bound: buckets holding 2, 1 and 3 are written as 2, 3
    // and, for +Inf, 6.
    cumulative += buckets_[i].load(std::memory_order_relaxed);
    // Doubled braces print as single ones. A comma follows the labels, so they must not be empty.
    out += fmt::format("{}_bucket{{{},le=\"{}\"}} {}\n", name, labels, kBounds[i], cumulative);
  }
  cumulative += buckets_[kBounds.size()].load(std::memory_order_relaxed);
  out += fmt::format("{}_bucket{{{},le=\"+Inf\"}} {}\n", name, labels, cumulative);
  out += fmt::format("{}_sum{{{}}} {}\n", name, labels,
                     static_cast<double>(sumNs_.load(std::memory_order_relaxed)) / 1e9);
  out += fmt::format("{}_count{{{}}} {}\n", name, labels, count_.load(std::memory_order_relaxed));
}

void BusMetrics::render(std::string& out) const {
  // One row per metric, with a function that reads its value; a row added to the table is written
  // for both streams.
  struct Counter {
    const char* name;
    const char* type;
    const char* help;
    uint64_t (*get)(const StreamCounters&);
  };
  static const Counter kCounters[] = {
      {"fixgw_bus_published_total", "counter", "Records published to the stream",
       [](const StreamCounters& c) { return c.published.load(); }},
      {"fixgw_bus_acknowledged_total", "counter", "Records the stream acknowledged",
       [](const StreamCounters& c) { return c.acknowledged.load(); }},
      {"fixgw_bus_in_flight", "gauge", "Records published and not yet acknowledged",
       [](const StreamCounters& c) {
         // A count below zero is shown as 0; cast directly, -1 would print as
         // 18446744073709551615.
         return static_cast<uint64_t>(std::max<int64_t>(0, c.inFlight.load()));
       }},
      {"fixgw_bus_conflated_total", "counter", "Quotes replaced by a newer one of their symbol",
       [](const StreamCounters& c) { return c.conflated.load(); }},
      {"fixgw_bus_dropped_total", "counter", "Quotes dropped while the bus was down",
       [](const StreamCounters& c) { return c.dropped.load(); }},
      {"fixgw_bus_spilled_total", "counter", "Records written to the spill file",
       [](const StreamCounters& c) { return c.spilled.load(); }},
      {"fixgw_bus_replayed_total", "counter", "Spilled or conflated records published later",
       [](const StreamCounters& c) { return c.replayed.load(); }},
  };
  // Metrics are the outer loop because the format wants the lines of one metric together, under a
  // single HELP and TYPE.
  for (const Counter& c : kCounters) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", c.name, c.help, c.name, c.type);
    for (const StreamCounters* s : {&md, &exec})
      out += fmt::format("{}{{stream=\"{}\"}} {}\n", c.name, s->stream, c.get(*s));
  }
  // Written here and not in the histogram's render, which runs once per stream and would repeat
  // the header.
  out +=
      "# HELP fixgw_bus_ack_seconds Time from a publish to its acknowledgement\n"
      "# TYPE fixgw_bus_ack_seconds histogram\n";
  for (const StreamCounters* s : {&md, &exec})
    s->ackTime.render(out, "fixgw_bus_ack_seconds", fmt::format("stream=\"{}\"", s->stream));
}

}  // namespace fix::service
