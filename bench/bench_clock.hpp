// What every benchmark process measures the same way: time on CLOCK_MONOTONIC, which all
// processes of the machine share, so that a stamp taken by the load source can be compared
// with a clock reading in a receiver; and the process's peak resident memory. Plain C++14, as
// the QuickFIX receiver includes it too.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace bench {

inline int64_t monotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Peak resident set (VmHWM) of this process in KiB; 0 when unknown.
inline int64_t peakResidentKiB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  long long kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "VmHWM:", 6) == 0) {
      std::sscanf(line + 6, "%lld", &kib);
      break;
    }
  }
  std::fclose(f);
  return kib;
}

}  // namespace bench
