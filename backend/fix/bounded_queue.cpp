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
  // Counted before the futex looks at the word: a put that bumps the word after this sees a
  // sleeper and wakes it; one that bumped before makes the futex return at once.
  sleepers_.fetch_add(1, std::memory_order_seq_cst);
  // A return for a signal, or without a wake-up, is a spurious wake-up: the caller looks at
  // the queue again and sleeps anew.
  const long result = futex(futexAddress(word_), FUTEX_WAIT_BITSET_PRIVATE, seen, timeout);
  const int err = errno;
  sleepers_.fetch_sub(1, std::memory_order_relaxed);
  if (result == 0) return true;
  return err != ETIMEDOUT;
}

bool WakeWord::watch(uint32_t seen, std::chrono::steady_clock::time_point until) const {
  for (;;) {
    // The clock is read once per round of looks: it costs more than a look.
    for (int i = 0; i < 64; ++i) {
      if (word_.load(std::memory_order_acquire) != seen) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (std::chrono::steady_clock::now() >= until) return word_.load() != seen;
  }
}

void WakeWord::wakeOne() {
  if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
  futex(futexAddress(word_), FUTEX_WAKE_PRIVATE, 1, nullptr);
}

void WakeWord::wakeAll() {
  if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
  futex(futexAddress(word_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

}  // namespace fix
