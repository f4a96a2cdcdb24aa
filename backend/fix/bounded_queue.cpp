#include "fixgw/bounded_queue.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace fix {

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the futex word must be a plain 32-bit word");

uint32_t* futexAddress(std::atomic<uint32_t>& word) {
  return reinterpret_cast<uint32_t*>(&word);
}

long futex(uint32_t* address, int op, uint32_t value, const timespec* timeout) {
  return ::syscall(SYS_futex, address, op, value, timeout, nullptr, FUTEX_BITSET_MATCH_ANY);
}

}  // namespace

bool WakeWord::sleep(uint32_t seen, std::chrono::steady_clock::time_point deadline) {
  using std::chrono::steady_clock;
  timespec until{};
  const timespec* timeout = nullptr;
  if (deadline != steady_clock::time_point::max()) {
    // The steady clock is CLOCK_MONOTONIC, the clock of FUTEX_WAIT_BITSET's absolute time.
    const auto since = deadline.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    if (since.count() < 0) return false;
    until.tv_sec = static_cast<time_t>(seconds.count());
    until.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
    timeout = &until;
  }
  // A return for a signal, or without a wake-up, is a spurious wake-up: the caller looks at
  // the queue again and sleeps anew.
  if (futex(futexAddress(word_), FUTEX_WAIT_BITSET_PRIVATE, seen, timeout) == 0) return true;
  return errno != ETIMEDOUT;
}

void WakeWord::wakeOne() {
  futex(futexAddress(word_), FUTEX_WAKE_PRIVATE, 1, nullptr);
}

void WakeWord::wakeAll() {
  futex(futexAddress(word_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

}  // namespace fix
