// What every benchmark process measures the same way: time on CLOCK_MONOTONIC, which all
// processes of the machine share, so that a stamp taken by the load source can be compared
// with a clock reading in a receiver; the processor time a process or a thread used; and the
// process's resident memory and threads. Plain C++14, as
// the QuickFIX receiver includes it too.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <sys/resource.h>

namespace bench {

inline int64_t monotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Processor time (user and system) this process has used so far, all its threads.
inline int64_t processCpuNanos() {
  rusage u;
  if (getrusage(RUSAGE_SELF, &u) != 0) return 0;
  auto nanos = [](const timeval& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + static_cast<int64_t>(t.tv_usec) * 1000;
  };
  return nanos(u.ru_utime) + nanos(u.ru_stime);
}

// Processor time the calling thread has used so far.
inline int64_t threadCpuNanos() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A number of the process's /proc/<pid>/status line `key` ("VmHWM:"), or 0 when unknown; `pid`
// "self" for this process.
inline int64_t statusFigure(const char* pid, const char* key) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/status", pid);
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return 0;
  const size_t keyLength = std::strlen(key);
  char line[256];
  long long figure = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, key, keyLength) == 0) {
      std::sscanf(line + keyLength, "%lld", &figure);
      break;
    }
  }
  std::fclose(f);
  return figure;
}

// Peak resident set (VmHWM) of this process in KiB; 0 when unknown.
inline int64_t peakResidentKiB() {
  return statusFigure("self", "VmHWM:");
}

// Resident set (VmRSS) of this process now, in KiB; 0 when unknown.
inline int64_t residentKiB() {
  return statusFigure("self", "VmRSS:");
}

// The threads of this process now.
inline int64_t processThreads() {
  return statusFigure("self", "Threads:");
}

}  // namespace bench
