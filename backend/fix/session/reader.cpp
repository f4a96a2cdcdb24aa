// The reader task: reads the session's connection, cuts the byte stream into whole messages,
// and hands each one to processMessage, which logs it, checks framing, CompIDs and the
// sequence number, and dispatches on MsgType.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "log.hpp"
#include "session/engine.hpp"
#include "wire/framing.hpp"

namespace fix {

namespace {

// The bytes read and not yet consumed, in one allocation that grows only for a long unfinished
// message. The room for a read is not cleared first, as a string's resize would clear it.
class ReadBuffer {
 public:
  // Holds `initial`, with room for `room` more bytes behind it.
  ReadBuffer(std::string_view initial, size_t room)
      : data_(new char[initial.size() + room]), capacity_(initial.size() + room) {
    std::memcpy(data_.get(), initial.data(), initial.size());
    size_ = initial.size();
  }
  std::string_view text() const { return {data_.get(), size_}; }
  size_t size() const { return size_; }
  // Room for `n` more bytes behind the text; commit() then counts the bytes put there.
  char* tail(size_t n) {
    grow(n);
    return data_.get() + size_;
  }
  void commit(size_t n) { size_ += n; }
  // Drops the first `n` bytes.
  void consume(size_t n) {
    std::memmove(data_.get(), data_.get() + n, size_ - n);
    size_ -= n;
  }
  void clear() { size_ = 0; }

 private:
  void grow(size_t more) {
    if (size_ + more <= capacity_) return;
    const size_t capacity = std::max(size_ + more, capacity_ * 2);
    std::unique_ptr<char[]> bigger(new char[capacity]);
    if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace

void Engine::readMessages(LPSession& s, const StreamPtr& conn, std::string carried,
                          std::stop_token stop) {
  // Under a burst a read takes whatever the socket holds, up to this much; every read costs
  // the same few system calls and wake-ups however many messages it brings.
  constexpr size_t kReadSize = 64 * 1024;
  // One buffer for the whole life of the task: the carried text first, each read appended
  // behind it, and the consumed prefix removed once its messages are processed.
  ReadBuffer buffer(carried, kReadSize);
  carried = {};
  std::vector<FramedPiece> pieces;
  bool processCarriedFirst = buffer.size() > 0;
  // After the last message of a read the takers of the records it gave are woken, once per
  // queue, and then the read's lines go to standard error together, before the next read. A
  // taker starts on its records without waiting for that write; the lines still come out
  // whole and in order, as any line a taker logs first writes out the kept ones. (Declared in
  // this order so that the destructors keep it too.)
  LogBatch logBatch;
  WakeupBatch wakeups;
  auto flushBatches = [&] {
    wakeups.flush();
    logBatch.flush();
  };

  while (!stop.stop_requested()) {
    {
      std::shared_lock lock(mu);
      if (s.Status != kLoggedIn || s.runtime->conn != conn) return;
    }

    if (!processCarriedFirst) {
      IoResult r = conn->read(buffer.tail(kReadSize), kReadSize, deadlineIn(timings.readDeadline));
      buffer.commit(r.bytes);
      if (r.err) {
        if (r.err.code() == ErrorCode::kTimeout) continue;
        {
          // A Disconnect (or the gateway going away) closes the connection under this reader,
          // which fails the read: the session has already moved on, and there is no read
          // error to report nor anything left to disconnect.
          std::shared_lock lock(mu);
          if (s.runtime->conn != conn) return;
        }
        logf("[FIX] Read error for {}: {}", s.Name, r.err);
        flushBatches();
        disconnectFrom(s, conn);
        return;
      }
    }
    processCarriedFirst = false;

    const std::string_view text = buffer.text();
    splitFIXMessages(text, pieces);
    size_t consumed = text.size();
    {
      // Every message of the read saves the sequence file; one look for a removed file serves
      // them all, and reads that follow each other closely share one.
      const RemovedFileLook look(timings.removedFileLook);
      for (size_t i = 0; i < pieces.size(); ++i) {
        const FramedPiece& piece = pieces[i];
        if (i + 1 == pieces.size() && !isCompleteMessage(piece.text)) {
          consumed = static_cast<size_t>(piece.text.data() - text.data());
          break;
        }
        processMessage(s, conn, piece.text, &piece.facts, &look);
      }
    }
    buffer.consume(consumed);
    if (buffer.size() > kMaxCarriedBytes) {
      logf("[FIX] Dropping {} bytes of an unfinished message from {}", buffer.size(), s.Name);
      buffer.clear();
    }
    flushBatches();
  }
}

void Engine::processMessage(LPSession& s, const StreamPtr& conn, std::string_view msg,
                            const FrameFacts* facts, const RemovedFileLook* look) {
  {
    Logger::Line line;
    line.text().append("[FIX] Received from ").append(s.Name).append(": ");
    appendFIXMessageLogForm(line.text(), msg);
  }

  if (Error e = validateMessage(msg, facts))
    logf("[FIX] Message validation error for {}: {}", s.Name, e);

  // Only the counterparty of this session may speak on it; anything else is logged above and
  // goes no further, so it can neither move the sequence numbers nor reach a handler.
  std::string_view sender = extractTag(msg, "49");
  std::string_view target = extractTag(msg, "56");
  if (sender != s.TargetCompID || target != s.SenderCompID) {
    logf("[FIX] Ignoring message from {} with unexpected CompIDs: 49={}, 56={}", s.Name, sender,
         target);
    return;
  }

  std::string_view msgType = extractTag(msg, "35");
  if (msgType != "4") {
    if (Error e = validateAndUpdateInSeq(s, msg, look))
      logf("[FIX] Sequence error for {}: {}", s.Name, e);
  }

  if (msgType == "W") return handleMarketDataSnapshot(s, msg);
  if (msgType == "X") return handleMarketDataIncremental(s, msg);
  if (msgType == "0") {
    {
      std::unique_lock lock(mu);
      s.LastHeartbeat = WallClock::now();
    }
    logf("[FIX] Received Heartbeat from {}", s.Name);
    return;
  }
  if (msgType == "1") {
    std::string_view testReqID = extractTag(msg, "112");
    logf("[FIX] Received TestRequest from {}: TestReqID={}", s.Name, testReqID);
    // A failed answer is a failed connection, which the next read reports and ends.
    (void)sendHeartbeat(s, conn, testReqID);
    return;
  }
  if (msgType == "2") return handleResendRequest(s, msg);
  if (msgType == "3") {
    logf("[FIX] Received Reject from {}: RefSeqNum={}, Text={}", s.Name, extractTag(msg, "45"),
         extractTag(msg, "58"));
    return;
  }
  if (msgType == "4") return handleSequenceReset(s, msg);
  if (msgType == "5") {
    logf("[FIX] Received Logout from {}: {}", s.Name, extractTag(msg, "58"));
    disconnectFrom(s, conn);
    return;
  }
  if (msgType == "8") return handleExecutionReport(s, msg);
  if (msgType == "9") return handleOrderCancelReject(s, msg);
  if (msgType == "Y") return handleMarketDataReject(s, msg);
  if (msgType == "j") {
    logf("[FIX] BusinessReject from {}: RefMsgType={}, Reason={}, Text={}", s.Name,
         extractTag(msg, "372"), extractTag(msg, "380"), extractTag(msg, "58"));
    return;
  }
  if (msgType == "AE") return handleTradeCaptureReport(s, msg);
  if (msgType == "AO") return handleRequestForPositionsAck(s, msg);
  if (msgType == "AP") return handlePositionReport(s, msg);
  if (msgType == "AQ") return handleTradeCaptureReportAck(s, msg);
  logf("[FIX] Received message type {} from {}", msgType, s.Name);
}

}  // namespace fix
