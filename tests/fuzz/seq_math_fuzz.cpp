// The sequence-number arithmetic with every value a peer or a planted file can bring, the ends
// of the 64-bit range above all (the inputs are read so that the values near both ends are as
// likely as any others). Built with UndefinedBehaviorSanitizer, an overflow anywhere is a
// crash; the properties are what the sessions rely on when they act on a verdict.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "fuzz_support.hpp"
#include "wire/sequence_math.hpp"

namespace {

constexpr int64_t kTop = std::numeric_limits<int64_t>::max();
constexpr int64_t kBottom = std::numeric_limits<int64_t>::min();

// A value near the top, near the bottom, near zero, or anywhere.
int64_t pick(FuzzedDataProvider& in) {
  const auto offset = in.ConsumeIntegralInRange<int64_t>(0, 1000);
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return kTop - offset;
    case 1:
      return kBottom + offset;
    case 2:
      return offset - 500;
    default:
      return in.ConsumeIntegral<int64_t>();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fix;
  FuzzedDataProvider in(data, size);
  const int64_t a = pick(in);
  const int64_t b = pick(in);
  const int64_t c = pick(in);
  const bool flag = in.ConsumeBool();
  const std::string detail = fmt::format("a={} b={} c={} flag={}", a, b, c, flag);

  // The inbound check: `a` the last number accepted, `b` the number received.
  const InboundCheck check = checkInbound(a, b);
  FUZZ_CHECK((check.verdict == InboundVerdict::kOutOfRange) == !isSoundSeqNum(b), detail);
  if (a < kTop) FUZZ_CHECK(check.expected == a + 1, detail);
  if (check.verdict == InboundVerdict::kInOrder)
    FUZZ_CHECK(b == check.expected || (b > check.expected && b == 1), detail);
  if (check.verdict == InboundVerdict::kGap) {
    // What is asked for is a non-empty run of sound numbers, ending right below the message.
    FUZZ_CHECK(!check.gap.empty() && isSoundSeqNum(check.gap.first), detail);
    FUZZ_CHECK(check.gap.last == b - 1 && check.gap.first >= check.expected, detail);
  }
  if (check.verdict == InboundVerdict::kBelow) FUZZ_CHECK(b < check.expected, detail);

  // A SequenceReset to `b`: the new last number has a sound successor, and a gap fill never
  // moves it back.
  if (auto last = lastAcceptedAfterReset(a, b, flag)) {
    FUZZ_CHECK(isSoundSeqNum(b) && *last == b - 1 && isSoundSeqNum(expectedAfter(*last)), detail);
    if (flag) FUZZ_CHECK(*last >= a, detail);
  } else {
    FUZZ_CHECK(!isSoundSeqNum(b) || (flag && a >= b), detail);
  }

  // Answering a ResendRequest from `a` to `b` with `c` the last number sent: a range the loop
  // walks without wrapping, each number with a gap fill whose NewSeqNo fits.
  const SeqRange answer = resendAnswerRange(a, b, c);
  if (!answer.empty()) {
    FUZZ_CHECK(answer.first >= 0 && answer.last <= kMaxSeqNum && answer.last <= c, detail);
    FUZZ_CHECK(answer.last + 1 > answer.last, detail);
  }

  // The next outbound number, when there is one, is sound and follows the last.
  if (auto next = nextOutbound(c)) {
    FUZZ_CHECK(isSoundSeqNum(*next) && *next == c + 1, detail);
  } else {
    FUZZ_CHECK(c >= kMaxSeqNum || c < 0, detail);
  }

  // Merged gaps hold both.
  const SeqRange x{std::min(a, b), std::max(a, b)};
  const SeqRange y{std::min(b, c), std::max(b, c)};
  const SeqRange merged = mergeRanges(x, y);
  FUZZ_CHECK(merged.first <= x.first && merged.first <= y.first, detail);
  FUZZ_CHECK(merged.last >= x.last && merged.last >= y.last, detail);
  return 0;
}
