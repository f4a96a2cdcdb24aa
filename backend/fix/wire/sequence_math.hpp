// The arithmetic of sequence numbers, apart from any session: the inbound check, SequenceResets,
// the range a ResendRequest is answered for, the next outbound number. A peer picks every
// number it sends, up to the ends of the 64-bit range, so each rule here is written never to
// overflow and never to hand on a number that cannot be sound; the sessions only act on what
// these functions decide.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

namespace fix {

// The largest number a message may carry: one whose successor still fits in 64 bits.
inline constexpr int64_t kMaxSeqNum = std::numeric_limits<int64_t>::max() - 1;

// A number a message may carry: at least 1, and with a successor that fits.
constexpr bool isSoundSeqNum(int64_t n) {
  return n >= 1 && n <= kMaxSeqNum;
}

// The number expected after `lastAccepted`; a last number at the very top (only a damaged or
// planted file holds one) expects the top again, which nothing sound reaches.
constexpr int64_t expectedAfter(int64_t lastAccepted) {
  return lastAccepted < std::numeric_limits<int64_t>::max() ? lastAccepted + 1 : lastAccepted;
}

// Numbers from `first` to `last`, both included; empty when first > last.
struct SeqRange {
  int64_t first = 0;
  int64_t last = -1;
  constexpr bool empty() const { return first > last; }
};

// Both ranges and all between them: a gap found while an earlier one still waits for its
// ResendRequest is asked for in the same request.
constexpr SeqRange mergeRanges(SeqRange a, SeqRange b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return {std::min(a.first, b.first), std::max(a.last, b.last)};
}

enum class InboundVerdict {
  kInOrder,    // the number expected: accept it
  kGap,        // above it: accept, and ask for `gap`
  kBelow,      // below it: a resent copy when marked PossDupFlag=Y, otherwise too low; the
               // number stays either way
  kOutOfRange  // not a sound number at all: log, act on nothing
};

struct InboundCheck {
  InboundVerdict verdict = InboundVerdict::kOutOfRange;
  int64_t expected = 0;
  SeqRange gap;  // for kGap: what to ask for, within 1..kMaxSeqNum
};

// Judges the MsgSeqNum `received` against the last number accepted. Whether a message below
// the expected number is marked as a possible duplicate is for the caller to look up: only
// those messages need the look.
constexpr InboundCheck checkInbound(int64_t lastAccepted, int64_t received) {
  InboundCheck c;
  c.expected = expectedAfter(lastAccepted);
  if (!isSoundSeqNum(received)) {
    c.verdict = InboundVerdict::kOutOfRange;
  } else if (received == c.expected) {
    c.verdict = InboundVerdict::kInOrder;
  } else if (received > c.expected) {
    // A last number below 0 (a damaged file) would ask for numbers no message can carry.
    c.gap = {std::max<int64_t>(c.expected, 1), received - 1};
    c.verdict = c.gap.empty() ? InboundVerdict::kInOrder : InboundVerdict::kGap;
  } else {
    c.verdict = InboundVerdict::kBelow;
  }
  return c;
}

// The last accepted number after a SequenceReset to `newSeqNo`, or nothing to change: the reset
// form moves it either way, the gap-fill form only forward. A NewSeqNo that is not a sound
// number changes nothing.
constexpr std::optional<int64_t> lastAcceptedAfterReset(int64_t lastAccepted, int64_t newSeqNo,
                                                        bool gapFill) {
  if (!isSoundSeqNum(newSeqNo)) return std::nullopt;
  if (gapFill && lastAccepted >= newSeqNo) return std::nullopt;
  return newSeqNo - 1;
}

// The numbers a ResendRequest from `begin` to `end` is answered for, when `lastSent` is the last
// number sent: an end of 0 or beyond the last number sent means "to the last one sent", and
// nothing below 0 exists. Every number in it has a gap fill whose NewSeqNo still fits.
constexpr SeqRange resendAnswerRange(int64_t begin, int64_t end, int64_t lastSent) {
  const int64_t top = std::min(lastSent, kMaxSeqNum);
  if (end == 0 || end > top) end = top;
  return {std::max<int64_t>(begin, 0), end};
}

// The number after the last one sent, or nothing when it would not be sound.
constexpr std::optional<int64_t> nextOutbound(int64_t lastSent) {
  const int64_t next = expectedAfter(lastSent);
  if (next == lastSent || !isSoundSeqNum(next)) return std::nullopt;
  return next;
}

}  // namespace fix
