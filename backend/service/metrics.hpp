// The bus side's counters, per stream (market data and the rest), and the time from a
// publish to its acknowledgement as a histogram; rendered in the Prometheus text format.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace fix::service {

class AckHistogram {
 public:
  static constexpr std::array<double, 13> kBounds{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                  0.1,    0.25,  0.5,    1,     2.5,  5};
  void observe(std::chrono::nanoseconds d);
  // `name`_bucket/_sum/_count lines with `labels` (`stream="FIXGW_MD"`).
  void render(std::string& out, const std::string& name, const std::string& labels) const;

 private:
  std::array<std::atomic<uint64_t>, kBounds.size() + 1> buckets_{};
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> sumNs_{0};
};

struct StreamCounters {
  std::string stream;
  std::atomic<uint64_t> published{0};
  std::atomic<uint64_t> acknowledged{0};
  std::atomic<int64_t> inFlight{0};
  std::atomic<uint64_t> conflated{0};
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> spilled{0};
  std::atomic<uint64_t> replayed{0};
  AckHistogram ackTime;
};

struct BusMetrics {
  StreamCounters md;
  StreamCounters exec;
  void render(std::string& out) const;
};

}  // namespace fix::service
