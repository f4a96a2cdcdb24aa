// The reader task: reads the session's connection, cuts the byte stream into whole messages,
// and hands each one to processMessage, which logs it, checks framing, CompIDs and the
// sequence number, and dispatches on MsgType.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

#include "handlers/handlers.hpp"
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
  std::vector<MessageView> pieces;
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
        if (r.timedOut) continue;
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
    splitMessages(text, pieces);
    size_t consumed = text.size();
    {
      // Every message of the read saves the sequence file; one look for a removed file serves
      // them all, and reads that follow each other closely share one.
      SequenceFile::NameCheckScope nameCheck(timings.removedFileLook);
      for (size_t i = 0; i < pieces.size(); ++i) {
        const MessageView& piece = pieces[i];
        if (i + 1 == pieces.size() && !piece.complete()) {
          consumed = static_cast<size_t>(piece.text().data() - text.data());
          break;
        }
        processMessage(s, conn, piece);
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

namespace {

// Carries out what a handler says: its lines go to the log, its records to the gateway's
// queues as the handler asks.
class EngineOutput final : public HandlerOutput {
 public:
  explicit EngineOutput(Engine& engine) : engine_(engine) {}
  ~EngineOutput() override { line_.reset(); }

  std::string& line() override {
    line_.reset();
    return line_.emplace().text();
  }

  void record(Record&& r, Delivery d) override {
    line_.reset();
    std::visit([&](auto& value) { deliver(value, d); }, r);
  }

 private:
  template <typename T>
  void deliver(T& value, Delivery d) {
    if constexpr (std::is_same_v<T, MarketDataReject>) {
      std::unique_lock lock(engine_.mu);
      engine_.mdSubscriptions.erase(value.MDReqID);
    }
    BoundedQueue<T>& queue = queueFor<T>();
    if (d == Delivery::kTry) {
      queue.tryPut(std::move(value));
      return;
    }
    // What the line for a lost record names, kept before the record goes.
    Record kept = identity(value);
    bool delivered = false;
    if (d == Delivery::kWait) {
      // The lines so far must not stay behind in the reader's batch while it waits: they name
      // the record that is stuck.
      flushLogBatch();
      delivered = queue.put(std::move(value), engine_.shutdownToken());
    } else {
      delivered = queue.tryPut(std::move(value));
    }
    if (delivered) return;
    Logger::Line undelivered;
    describeUndelivered(kept, undelivered.text());
  }

  static Record identity(const MarketData& v) { return MarketData{.Symbol = v.Symbol}; }
  static Record identity(const Position& v) { return Position{.Symbol = v.Symbol}; }
  static Record identity(const TradeCapture& v) { return TradeCapture{.TradeID = v.TradeID}; }
  static Record identity(const ExecutionReport& v) { return ExecutionReport{.OrderID = v.OrderID}; }
  static Record identity(const MarketDataReject& v) {
    return MarketDataReject{.MDReqID = v.MDReqID};
  }
  static Record identity(const OrderStatus& v) { return OrderStatus{.OrderID = v.OrderID}; }

  template <typename T>
  BoundedQueue<T>& queueFor() {
    if constexpr (std::is_same_v<T, MarketData>) return engine_.marketData;
    if constexpr (std::is_same_v<T, MarketDataReject>) return engine_.mdRejects;
    if constexpr (std::is_same_v<T, ExecutionReport>) return engine_.execReports;
    if constexpr (std::is_same_v<T, Position>) return engine_.positions;
    if constexpr (std::is_same_v<T, TradeCapture>) return engine_.trades;
    if constexpr (std::is_same_v<T, OrderStatus>) return engine_.orderStatuses;
  }

  Engine& engine_;
  std::optional<Logger::Line> line_;
};

}  // namespace

void Engine::processMessage(LPSession& s, const StreamPtr& conn, const MessageView& msg) {
  {
    Logger::Line line;
    line.text().append("[FIX] Received from ").append(s.Name).append(": ");
    appendFIXMessageLogForm(line.text(), msg.text());
  }

  if (Error e = msg.validate()) logf("[FIX] Message validation error for {}: {}", s.Name, e);

  // Only the counterparty of this session may speak on it; anything else is logged above and
  // goes no further, so it can neither move the sequence numbers nor reach a handler.
  std::string_view sender = msg.field("49");
  std::string_view target = msg.field("56");
  if (sender != s.TargetCompID || target != s.SenderCompID) {
    logf("[FIX] Ignoring message from {} with unexpected CompIDs: 49={}, 56={}", s.Name, sender,
         target);
    return;
  }

  std::string_view msgType = msg.field("35");
  if (msgType != "4") {
    if (Error e = validateAndUpdateInSeq(s, msg.text()))
      logf("[FIX] Sequence error for {}: {}", s.Name, e);
  }

  const Handler handler = findHandler(msgType);
  const bool quotes = msgType == "W" || msgType == "X";
  if (!quotes) {
    // Every other message may wait (for the gateway lock, the network or a full queue): the
    // takers of the records so far are woken first, and the lines kept so far go out.
    WakeupBatch::flushCurrent();
    flushLogBatch();
  }
  if (handler != nullptr) {
    const HandlerContext ctx{
        .sessionID = s.ID, .sessionName = s.Name, .receivedAt = WallClock::now()};
    EngineOutput out(*this);
    handler(msg, ctx, out);
    return;
  }
  if (msgType == "0") {
    {
      std::unique_lock lock(mu);
      s.LastHeartbeat = WallClock::now();
    }
    logf("[FIX] Received Heartbeat from {}", s.Name);
    return;
  }
  if (msgType == "1") {
    std::string_view testReqID = msg.field("112");
    logf("[FIX] Received TestRequest from {}: TestReqID={}", s.Name, testReqID);
    // A failed answer is a failed connection, which the next read reports and ends.
    (void)sendHeartbeat(s, conn, testReqID);
    return;
  }
  if (msgType == "2") return handleResendRequest(s, msg.text());
  if (msgType == "4") return handleSequenceReset(s, msg.text());
  if (msgType == "5") {
    logf("[FIX] Received Logout from {}: {}", s.Name, msg.field("58"));
    disconnectFrom(s, conn);
    return;
  }
  // A Logon on a session that is logged in already.
  logf("[FIX] Received message type {} from {}", msgType, s.Name);
}

}  // namespace fix
