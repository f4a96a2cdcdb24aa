// Latency samples of one receiver and their percentiles, as the receivers print them. Plain
// C++14, as the QuickFIX receiver includes it too. One thread adds to a set; a receiver of
// several sessions keeps a set per session and joins them for the summary.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

class LatencySamples {
 public:
  explicit LatencySamples(size_t expected) { nanos_.reserve(expected); }

  void add(int64_t nanos) { nanos_.push_back(nanos); }

  // Adds `other`'s samples after its first `skip` (that session's warm-up).
  void join(const LatencySamples& other, size_t skip) {
    nanos_.insert(
        nanos_.end(),
        other.nanos_.begin() + static_cast<std::ptrdiff_t>(std::min(skip, other.nanos_.size())),
        other.nanos_.end());
  }

  // " p50_ns=<n> p99_ns=<n> p999_ns=<n> samples=<n>" over the samples after the first `skip`
  // (the warm-up); nearest-rank percentiles. `prefix` goes before each key, for a line that
  // carries more than one set of samples.
  std::string summary(size_t skip, const std::string& prefix = "") const {
    std::vector<int64_t> v(
        nanos_.begin() + static_cast<std::ptrdiff_t>(std::min(skip, nanos_.size())), nanos_.end());
    std::sort(v.begin(), v.end());
    auto at = [&](double q) -> int64_t {
      if (v.empty()) return 0;
      size_t rank = static_cast<size_t>(q * static_cast<double>(v.size()));
      return v[std::min(rank, v.size() - 1)];
    };
    return " " + prefix + "p50_ns=" + std::to_string(at(0.50)) + " " + prefix +
           "p99_ns=" + std::to_string(at(0.99)) + " " + prefix +
           "p999_ns=" + std::to_string(at(0.999)) + " " + prefix +
           "samples=" + std::to_string(v.size());
  }

 private:
  std::vector<int64_t> nanos_;
};

// An order sender's one line for the load source: "RESULT orders=<N> filled=<n>" and the
// percentiles to the wire (wire_) and of the round trip (rt_) after the first `skip` orders.
inline void printOrderResult(long long orders, long long filled, const LatencySamples& wire,
                             const LatencySamples& roundTrip, long long skip) {
  const std::string line = "RESULT orders=" + std::to_string(orders) +
                           " filled=" + std::to_string(filled) +
                           wire.summary(static_cast<size_t>(skip), "wire_") +
                           roundTrip.summary(static_cast<size_t>(skip), "rt_");
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace bench
