// The reading of a connection, on the session's owner thread: reads it, cuts the byte stream
// into whole messages, and hands each one to processMessage, which logs it, checks framing,
// CompIDs and the sequence number, answers the session-level messages and hands the others to
// their handler; between reads, sends the heartbeats, TestRequests and ResendRequests due and
// logs out at the trading window's end.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "handlers/handlers.hpp"
#include "session/session.hpp"
#include "wire/framing.hpp"
#include "wire/message.hpp"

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

bool Session::readMessages(const StreamPtr& conn, std::string carried, std::stop_token stop,
                           std::optional<WallTime> windowEnd) {
  // Under a burst a read takes whatever the socket holds, up to this much; every read costs
  // the same few system calls and wake-ups however many messages it brings.
  constexpr size_t kReadSize = 64 * 1024;
  // One buffer for the whole life of the connection: the carried text first, each read appended
  // behind it, and the consumed prefix removed once its messages are processed.
  ReadBuffer buffer(carried, kReadSize);
  carried = {};
  std::vector<MessageView> pieces;
  std::string lineScratch;
  std::vector<StagedRecord> staged;
  bool processCarriedFirst = buffer.size() > 0;
  // When the latest whole message came: bytes that do not complete one are no sign of life.
  Deadline lastArrival = env_.timers->now();
  std::optional<Deadline> testRequestSent;
  Deadline nextHeartbeat = env_.timers->now() + heartbeatInterval();
  // After the Logout at the trading window's end: its answer is read until then.
  std::optional<Deadline> logoutAnswerBy;
  // However the reader ends, a disconnect waiting for the counterparty's Logout need not wait
  // any longer.
  struct Ended {
    Session& session;
    const StreamPtr& conn;
    ~Ended() { session.readerEnded(conn); }
  } ended{*this, conn};

  while (!stop.stop_requested()) {
    if (!loggedInOn(conn)) return false;
    if (logoutAnswerBy) {
      const bool answered = peerLoggedOutOn(conn);
      if (answered || env_.timers->now() >= *logoutAnswerBy) {
        if (!answered)
          logf("[FIX] No Logout answer from {} within {}; closing the connection", config_.Name,
               describeDelay(timings_.logoutAnswer));
        finishTeardown(conn);
        return true;
      }
    }
    if (windowEnd && !logoutAnswerBy && env_.clock->now() >= *windowEnd) {
      logf("[FIX] Trading window of {} closed", config_.Name);
      bool closedHere = false;
      logoutAnswerBy = logOutAtWindowEnd(conn, closedHere);
      if (!logoutAnswerBy) return closedHere;
    }
    sendPendingResends();
    if (!heartbeatIfDue(conn, nextHeartbeat)) return false;

    // When the bytes about to be processed came: a message is a sign of life from the moment
    // it is read, however long its processing takes.
    Deadline readAt = env_.timers->now();
    if (!processCarriedFirst) {
      const Deadline now = env_.timers->now();
      Deadline deadline = std::min(now + timings_.readDeadline, nextHeartbeat);
      if (logoutAnswerBy) {
        deadline = std::min(deadline, *logoutAnswerBy);
      } else if (windowEnd) {
        // The wall clock is looked at every scheduleCheck: it may jump.
        const auto left =
            std::chrono::duration_cast<std::chrono::nanoseconds>(*windowEnd - env_.clock->now());
        deadline = std::min(deadline,
                            now + std::min<std::chrono::nanoseconds>(left, timings_.scheduleCheck));
      }
      if (supervised()) {
        const std::optional<Deadline> look = watchSilence(conn, lastArrival, testRequestSent);
        if (!look) return false;
        deadline = std::min(deadline, *look);
      }
      IoResult r = conn->read(buffer.tail(kReadSize), kReadSize, env_.timers->ioDeadline(deadline));
      readAt = env_.timers->now();
      buffer.commit(r.bytes);
      if (r.err) {
        if (r.err.code() == ErrorCode::kTimeout) continue;
        // A Disconnect (or the session going away) closes the connection under this reader,
        // which fails the read: the session is moving on, and there is no read error to report
        // nor anything left to disconnect. The close comes after the session is LoggingOut, and
        // before the connection is taken from it.
        {
          ReaderLock lock(mu_);
          if (connectionOf(state_) != conn || shutdown_.stop_requested()) return false;
          if (std::holds_alternative<LoggingOut>(state_) && !logoutAnswerBy) return false;
        }
        // The counterparty closed rather than answer the Logout of the window's end.
        if (logoutAnswerBy) {
          finishTeardown(conn);
          return true;
        }
        logf("[FIX] Read error for {}: {}", config_.Name, r.err);
        disconnectFrom(conn, fmt::format("read error: {}", r.err));
        return false;
      }
    }
    processCarriedFirst = false;

    const std::string_view text = buffer.text();
    splitMessages(text, pieces);
    size_t consumed = text.size();
    bool wholeMessage = false;
    {
      // After the last message of the read its inbound numbers are saved with one write, its
      // records are handed on, the consumers of those are woken, once per queue, and then the
      // read's lines go out together, before the next read. Reads that follow each other
      // closely share one look for a removed sequence file.
      ReadBatch batch(timings_.removedFileLook, lineScratch, staged);
      for (size_t i = 0; i < pieces.size(); ++i) {
        const MessageView& piece = pieces[i];
        if (i + 1 == pieces.size() && !piece.complete()) {
          consumed = static_cast<size_t>(piece.text().data() - text.data());
          break;
        }
        processMessage(conn, piece, batch);
        wholeMessage = true;
      }
      deliverStaged(batch);
    }
    if (wholeMessage && supervised()) {
      lastArrival = readAt;
      testRequestSent.reset();
    }
    buffer.consume(consumed);
    if (buffer.size() > kMaxCarriedBytes) {
      logf("[FIX] Dropping {} bytes of an unfinished message from {}", buffer.size(), config_.Name);
      buffer.clear();
    }
  }
  return false;
}

std::optional<Deadline> Session::logOutAtWindowEnd(const StreamPtr& conn, bool& closedHere) {
  {
    WriterLock lock(mu_);
    if (connectionOf(state_) != conn) return std::nullopt;
    apply(events::Ending{.on = conn, .reason = "trading window closed", .logoutText = {}});
  }
  const Teardown t = beginTeardown(&conn, /*awaitAnswer=*/true);
  if (t.movedOn) return std::nullopt;
  if (!t.awaitAnswer) {
    finishTeardown(t.conn);
    closedHere = true;
    return std::nullopt;
  }
  return env_.timers->now() + timings_.logoutAnswer;
}

bool Session::peerLoggedOutOn(const StreamPtr& conn) const {
  ReaderLock lock(mu_);
  if (connectionOf(state_) != conn) return true;
  const auto* out = std::get_if<LoggingOut>(&state_);
  return out != nullptr && out->peerLoggedOut;
}

std::optional<Deadline> Session::watchSilence(const StreamPtr& conn, Deadline lastArrival,
                                              std::optional<Deadline>& testRequestSent) {
  const auto interval = heartbeatInterval();
  const Deadline now = env_.timers->now();
  // A disconnect under way waits for the counterparty's Logout: nothing is sent meanwhile.
  if (closingOn(conn)) return now + interval;
  if (testRequestSent) {
    if (now < *testRequestSent + interval) return *testRequestSent + interval;
    logf("[FIX] No answer from {} within {}ms of a TestRequest; ending the connection",
         config_.Name, interval.count());
    disconnectFrom(conn, "no answer to a TestRequest");
    return std::nullopt;
  }
  const Deadline silenceLimit = lastArrival + interval + interval / 5;
  if (now < silenceLimit) return silenceLimit;

  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(env_.clock->now().time_since_epoch())
          .count();
  const std::string testReqID = fmt::format("TEST_{}", nanos);
  SendOutcome sent =
      send(conn, Outgoing{.msgType = "1", .ownFields = fmt::format("112={}\x01", testReqID)});
  if (sent.err) {
    logf("[FIX] TestRequest failed for {}: {}", config_.Name, sent.err);
    disconnectFrom(conn, fmt::format("TestRequest failed: {}", sent.err));
    return std::nullopt;
  }
  logf("[FIX] Sent TestRequest to {}: TestReqID={}, SeqNum={}", config_.Name, testReqID,
       sent.seqNum);
  testRequestSent = now;
  return now + interval;
}

void Session::processMessage(const StreamPtr& conn, const MessageView& msg, ReadBatch& batch) {
  {
    Logger::Line line = batch.log.line();
    line.text().append("[FIX] Received from ").append(config_.Name).append(": ");
    appendFIXMessageLogForm(line.text(), msg.text());
  }

  if (Error e = msg.validate())
    batch.log.logf("[FIX] Message validation error for {}: {}", config_.Name, e);

  // Only the counterparty of this session may speak on it; anything else is logged above and
  // goes no further, so it can neither move the sequence numbers nor reach a handler.
  // Header fields, among those whose places the split noted: a lookup each is cheaper than a
  // walk that tests every field against all three.
  const std::string_view msgType = msg.field("35"), sender = msg.field("49"),
                         target = msg.field("56");
  if (sender != config_.TargetCompID || target != config_.SenderCompID) {
    batch.log.logf("[FIX] Ignoring message from {} with unexpected CompIDs: 49={}, 56={}",
                   config_.Name, sender, target);
    return;
  }

  if (endedForBeginString(conn, msg, batch)) return;
  if (msgType != "4") {
    if (config_.StrictSequence && endedForLowNumber(conn, msg, batch)) return;
    if (Error e = checkInboundNumber(msg, &batch.look, &batch.numbersUnsaved))
      batch.log.logf("[FIX] Sequence error for {}: {}", config_.Name, e);
  }
  if (config_.ResendRequestChunkSize > 0) continueResendChunks(msg);
  if (config_.Validate && rejectedByDictionary(conn, msg, batch)) return;

  if (Handler handler = findHandler(msgType)) {
    handleApplicationMessage(handler, msg, batch);
    updateBooks(msg, batch);
    return answerUnsupported(conn, handler, msg, batch);
  }

  // Every session-level message may wait (for a lock or the network), and may move the
  // numbers itself: the numbers so far are saved and the records so far handed on, their
  // consumers are woken, and the lines kept so far go out.
  deliverStaged(batch);
  batch.flush();
  if (msgType == "0") {
    {
      WriterLock lock(mu_);
      lastHeartbeat_ = env_.clock->now();
    }
    logf("[FIX] Received Heartbeat from {}", config_.Name);
    return;
  }
  if (msgType == "1") {
    std::string_view testReqID = msg.field("112");
    logf("[FIX] Received TestRequest from {}: TestReqID={}", config_.Name, testReqID);
    // A failed answer is a failed connection, which the next read reports and ends.
    (void)sendHeartbeat(conn, testReqID);
    return;
  }
  if (msgType == "2") return answerResendRequest(msg);
  if (msgType == "4") return handleSequenceReset(msg, &batch.look);
  if (msgType == "5") {
    logf("[FIX] Received Logout from {}: {}", config_.Name, msg.field("58"));
    // The answer to our own Logout: the disconnect that sent it closes the connection.
    if (peerLoggedOut(conn)) return;
    disconnectFrom(conn, fmt::format("received Logout: {}", msg.field("58")));
    return;
  }
  // What is left is a Logon in the middle of a session: said, and otherwise left alone.
  logf("[FIX] Received message type {} from {}", msgType, config_.Name);
}

namespace {

// Carries out what a handler gives: its lines go into the read's batch, its records to the
// session's sink.
class SessionOutput final : public HandlerOutput {
 public:
  using Deliver = std::function<void(Record&&, Delivery)>;
  SessionOutput(ReadBatch& batch, Deliver deliver) : batch_(batch), deliver_(std::move(deliver)) {}
  ~SessionOutput() override { closeLine(); }

  std::string& line() override {
    closeLine();
    open_ = true;
    batch_.lineScratch.clear();
    return batch_.lineScratch;
  }
  void record(Record&& r, Delivery d) override {
    closeLine();
    deliver_(std::move(r), d);
  }

 private:
  // A line is handed to the batch when the handler goes on to the next thing: the logger's
  // lock is never held while a handler works.
  void closeLine() {
    if (!open_) return;
    batch_.log.line().text().append(batch_.lineScratch);
    open_ = false;
  }
  ReadBatch& batch_;
  Deliver deliver_;
  bool open_ = false;
};

}  // namespace

int64_t Session::sourceNumber(const MessageView& msg) const {
  // Where each record came from, for a durable sink only, which names records by it; checked
  // when the message was taken in. Without one nothing reads it, and it is not parsed.
  return env_.durable ? parseDecimalInt(msg.field("34")).value_or(0) : 0;
}

void Session::handleApplicationMessage(Handler handler, const MessageView& msg, ReadBatch& batch) {
  if (!batch.arrivedAt) batch.arrivedAt = env_.clock->now();
  passToProgram(msg, batch);
  const HandlerContext ctx{config_.ID, config_.Name, *batch.arrivedAt};
  const int64_t inSeq = sourceNumber(msg);
  uint32_t index = 0;
  SessionOutput out(batch, [&](Record&& r, Delivery d) {
    if (const auto* reject = std::get_if<MarketDataReject>(&r)) {
      WriterLock lock(mu_);
      mdSubscriptions_.erase(reject->MDReqID);
    }
    // Read before the record is handed on (and moved from): the order it moves, if any.
    std::optional<OrderStatus> changed = applyToOrders(r);
    batch.staged.push_back({std::move(r), d, inSeq, index++});
    // The order table holds the truth; a status that finds its queue full is only news.
    if (changed)
      batch.staged.push_back(
          {Record(std::move(*changed)), Delivery::kTryAndReport, inSeq, index++});
  });
  handler(msg, ctx, out);
}

void Session::deliverStaged(ReadBatch& batch) {
  std::vector<StagedRecord>& staged = batch.staged;
  if (env_.durable) {
    if (!staged.empty() && !takeDurably(batch)) {
      staged.clear();
      return;
    }
    markInboundDurable();
  }
  if (batch.numbersUnsaved) {
    batch.numbersUnsaved = false;
    (void)saveSequenceNumbers(&batch.look);
  }
  auto isOfferedQuote = [](const StagedRecord& s) {
    return s.delivery != Delivery::kWait && std::holds_alternative<MarketData>(s.record);
  };
  // A record that was not taken: said in the log unless it was offered silently.
  auto notTaken = [&batch](const StagedRecord& s) {
    if (s.delivery == Delivery::kTry) return;
    Logger::Line line = batch.log.line();
    describeUndelivered(s.record, line.text());
  };
  for (size_t i = 0; i < staged.size();) {
    // A run of quotes offered without waiting goes in one hand-over, when the sink takes
    // runs; those it had no room for are reported as they would be one by one.
    if (marketDataRuns_ != nullptr && isOfferedQuote(staged[i])) {
      size_t end = i + 1;
      while (end < staged.size() && isOfferedQuote(staged[end])) ++end;
      const std::span<StagedRecord> run(staged.data() + i, end - i);
      for (size_t k = marketDataRuns_->tryPutMarketData(run, &batch.wakeups); k < run.size(); ++k)
        notTaken(run[k]);
      i = end;
      continue;
    }
    StagedRecord& one = staged[i++];
    // A record that may wait for room must not leave the lines before it behind in the batch
    // (they name what is stuck), nor the wake-ups that would let a consumer make room.
    if (one.delivery == Delivery::kWait) batch.flush();
    if (!sink_.deliver(one.record, one.delivery, shutdown_.get_token(), &batch.wakeups))
      notTaken(one);
  }
  staged.clear();
}

bool Session::takeDurably(ReadBatch& batch) {
  // The sink may wait (for its store): the lines and wake-ups so far go out first.
  batch.flush();
  std::vector<SourcedRecord> sourced;
  sourced.reserve(batch.staged.size());
  for (const StagedRecord& s : batch.staged) sourced.push_back({&s.record, s.inSeq, s.index});
  return env_.durable->takeDurably(config_.ID, sourced, shutdown_.get_token());
}

}  // namespace fix
