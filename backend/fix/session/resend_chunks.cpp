// ResendRequests in ranges of at most ResendRequestChunkSize, for counterparties that refuse
// large ones: the next range is asked for once the last message of the one before has come
// (itself or within a gap fill).
#include "session/session.hpp"

namespace fix {

SeqRange Session::takeResendChunk(SeqRange range) {
  const int64_t size = config_.ResendRequestChunkSize;
  if (size <= 0 || range.empty()) return range;
  // A gap found while a range is being filled waits behind it.
  if (chunkEnd_ != 0) {
    chunkRest_ = mergeRanges(chunkRest_, range);
    return {};
  }
  if (range.last - range.first < size) return range;
  chunkEnd_ = range.first + size - 1;
  chunkRest_ = {chunkEnd_ + 1, range.last};
  return {range.first, chunkEnd_};
}

void Session::continueResendChunks(const MessageView& msg) {
  // The last number this message fills: a gap fill's up to its NewSeqNo.
  const bool sequenceReset = msg.hasField("35", "4");
  const std::optional<int64_t> number = parseDecimalInt(msg.field(sequenceReset ? "36" : "34"));
  if (!number) return;
  const int64_t reached = sequenceReset ? *number - 1 : *number;
  SeqRange rest;
  {
    LockGuard lock(resendMu_);
    if (chunkEnd_ == 0 || reached < chunkEnd_) return;
    chunkEnd_ = 0;
    rest = std::exchange(chunkRest_, SeqRange{});
  }
  if (!rest.empty()) requestResend(rest);
}

}  // namespace fix
