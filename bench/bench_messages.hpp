// The inbound traffic the benchmarks feed to every receiver: realistic market data snapshots
// (35=W) with two or ten book entries and incremental refreshes (35=X), framed with correct 9
// and 10, from the provider "ORLEQ" to the market data session "ORLEQ2".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace bench {

inline constexpr std::string_view kProvider = "ORLEQ";
inline constexpr std::string_view kSession = "ORLEQ2";
// Tag of the send-time stamp the load source writes into every message of its own.
inline constexpr std::string_view kStampTag = "5000";
// Digits of a stamp: a fixed width keeps every message of a run the same length.
inline constexpr size_t kStampDigits = 19;

enum class Kind { kSnapshot2, kSnapshot10, kIncremental };

// One framed message of `kind` with MsgSeqNum `seqNum`; `variant` moves the prices a little so
// that consecutive messages differ as real quotes do.
std::string inboundMessage(Kind kind, int64_t seqNum, int variant);

// The mixed stream of the framing benchmark: `count` messages, snapshots of two entries, of
// ten entries and incremental refreshes in turn, with consecutive sequence numbers.
std::string mixedStream(int count);

// A snapshot of `entries` book entries (half bids, half offers; even, at least two) whose
// MDReqID (262) and send-time field (5000) both hold `stamp` as 19 digits, and whose MsgSeqNum
// is `seqNum`: the load source's message. 262 carries the stamp because it is the one field of
// a snapshot that reaches the gateway's record.
std::string stampedSnapshot(int64_t seqNum, int64_t stamp, int variant, int entries = 2);

// The provider's Logon answer (35=A, 98=0, 108=30) with MsgSeqNum `seqNum`, to `target`.
std::string logonAnswer(std::string_view target, int64_t seqNum);

// The value of `tag` in `msg` read as a decimal number, or -1 (the benchmarks' own messages
// only; no framing rules are applied).
int64_t numberField(std::string_view msg, std::string_view tag);

}  // namespace bench
