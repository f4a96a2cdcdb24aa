// One session with a liquidity provider: its connection, sequence numbers, sent-message store,
// status and tasks, all private behind the session's own locks. The gateway holds one per
// configured session and calls the public methods; everything else is the session's own.
//
// Where things happen:
//   states.hpp     the session's states, each a type, and the one function that moves them
//   session.cpp    construction, status, Connect and Disconnect, SubscribeMarketData
//   connect.cpp    the owner thread's connect and the logon exchange
//   reader.cpp     the owner's reading: reads, cuts messages, checks them, dispatches; and the
//                  timers of a connection (heartbeat, silence, trading window end)
//   heartbeat.cpp  heartbeats, the Logout and the teardown of a connection
//   resend.cpp     the sequence check, ResendRequests both ways, SequenceResets
//   supervision.cpp  reconnects with a growing delay, the schedule, renewed subscriptions
//   send_path.cpp  numbers, the store and the one send path every outbound message takes
//   orders.cpp     order entry: orders, cancels, replaces, status, position and trade requests
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dictionary/dictionary.hpp"
#include "fixgw/error.hpp"
#include "fixgw/event_sink.hpp"
#include "fixgw/orders.hpp"
#include "fixgw/session_config.hpp"
#include "fixgw/session_info.hpp"
#include "fixgw/thread_annotations.hpp"
#include "fixgw/timings.hpp"
#include "handlers/order_books.hpp"
#include "log.hpp"
#include "orders/order_ids.hpp"
#include "orders/order_table.hpp"
#include "schedule/schedule.hpp"
#include "schedule/window_file.hpp"
#include "session/environment.hpp"
#include "session/states.hpp"
#include "store/gap_file.hpp"
#include "store/journal.hpp"
#include "store/sequence_store.hpp"
#include "transport/stream.hpp"
#include "wire/program_fields.hpp"
#include "wire/sequence_math.hpp"

namespace fix {

class MessageView;
class Message;
class HandlerOutput;
struct HandlerContext;
using Handler = void (*)(const MessageView& msg, const HandlerContext& ctx, HandlerOutput& out);

// The session's owner thread (one per Connect, whose predecessor has ended); asked to stop and
// joined when the session goes.
class TaskGroup {
 public:
  using Body = std::function<void(std::stop_token)>;

  explicit TaskGroup(ThreadStarter starter = {}) : starter_(std::move(starter)) {}
  ~TaskGroup() { stopAndJoin(); }
  // Runs `body` on a thread of its own. An error, never an exception, when no thread can be
  // started (the caller decides what the session does without it) or the group is stopping.
  [[nodiscard]] Error spawn(Body body);
  void stopAndJoin();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reapFinishedLocked() GW_REQUIRES(mu_);
  Mutex mu_;
  bool stopping_ GW_GUARDED_BY(mu_) = false;
  ThreadStarter starter_;
  std::vector<Task> threads_ GW_GUARDED_BY(mu_);
};

// What one read of the connection does together: its log lines are written in one go, the
// consumers of its records are woken once per queue, and its inbound numbers are saved with one
// write of the sequence file, made before the first of its records is handed on. The reader
// owns one per read and hands it down.
// A record of a read, waiting for the save of its message's number (see ReadBatch).
struct StagedRecord {
  Record record;
  Delivery delivery;
  // The MsgSeqNum of the record's message (0 without a durable sink, the only reader of it)
  // and the record's place among that message's records.
  int64_t inSeq = 0;
  uint32_t index = 0;
};

// A sink that also takes a run of quotes in one hand-over: the gateway's own queues. A session
// whose sink is one offers each read's consecutive quotes together, so that its reader meets
// the queue's consumers, and the readers of the other sessions, once per read rather than once
// per quote.
class MarketDataRunSink {
 public:
  // Offers the MarketData records of `run`, in order, without waiting: takes (moves from) as
  // many as there is room for and returns how many; the rest are left as they were.
  virtual size_t tryPutMarketData(std::span<StagedRecord> run, WakeupBatch* wakeups) = 0;

 protected:
  ~MarketDataRunSink() = default;
};

struct ReadBatch {
  ReadBatch(std::chrono::nanoseconds lookInterval, std::string& scratch,
            std::vector<StagedRecord>& stagedRecords)
      : look(lookInterval), lineScratch(scratch), staged(stagedRecords) {}
  // Lines and wake-ups go out before anything that may wait (a lock, the network, a full
  // queue): the wake-ups first, so a consumer starts on its records without waiting for the
  // write of the lines.
  void flush() {
    wakeups.flush();
    log.flush();
  }
  LogBatch log;
  WakeupBatch wakeups;
  RemovedFileLook look;
  // Where a handler writes its line before it joins the batch: the reader's, so that a line
  // costs no allocation of its own.
  std::string& lineScratch;
  // When the read's messages arrived: read from the wall clock at its first application
  // message and given to all of them, which came in the same read.
  std::optional<WallTime> arrivedAt;
  // An inbound number was taken in memory and not yet saved.
  bool numbersUnsaved = false;
  // The read's records, in order, waiting for that save: a record handed on before the number
  // of its message is on disk would be handed on again after a crash, when the counterparty
  // resends what the file says never came. The reader's, kept empty between reads, so that its
  // room is allocated once.
  std::vector<StagedRecord>& staged;
};

class Session {
 public:
  // `marketDataRuns`, when given, is `sink` taking runs of quotes too.
  Session(SessionConfig config, std::string storeDir, Timings timings, SessionEnvironment env,
          EventSink& sink, MarketDataRunSink* marketDataRuns = nullptr);
  // Stops every task of the session and joins it; the connection is closed without a Logout.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const SessionConfig& config() const { return config_; }

  // Starts connecting a DISCONNECTED session; the outcome shows in its status.
  Error connect();
  // Sends a Logout when connected, waits a while for its answer, closes the connection, marks
  // the session DISCONNECTED.
  void disconnect();
  // Sends a MarketDataRequest for one symbol; returns its MDReqID.
  Result<std::string> subscribeMarketData(const std::string& symbol);
  SessionInfo info() const;

  // Order entry (orders.cpp): each returns the ID it went out under.
  Result<std::string> sendOrder(const NewOrder& order);
  Result<std::string> cancelOrder(const OrderCancel& cancel);
  Result<std::string> replaceOrder(const OrderReplace& replace);
  Result<std::string> requestOrderStatus(const OrderStatusQuery& query);
  Result<std::string> requestPositions(const PositionQuery& query);
  Result<std::string> requestTradeCaptureReports(const TradeQuery& query);
  std::optional<OrderStatus> order(const std::string& clOrdID) const;
  std::vector<OrderStatus> orders() const;
  // A program's own message (send_message.cpp): returns the MsgSeqNum it went out under.
  Result<int64_t> sendMessage(const Message& message);

  // Each message the journal holds of the current numbering, in ascending MsgSeqNum: what was
  // read back at start and what was sent since, read from the file (the order side learns from
  // it which ClOrdIDs went out before a restart). Takes the store lock: `visit` must not call
  // back into the session.
  void forEachJournaled(const std::function<void(int64_t seqNum, std::string_view msgType,
                                                 std::string_view msg)>& visit);

  // Carried text beyond this is a peer that never completes a message: it is dropped.
  static constexpr size_t kMaxCarriedBytes = 1 << 20;

 private:
  // How an outbound message gets its number: the next one (taken, saved, and the message
  // stored for resending), that of the messages a gap fill stands in for, or that of the stored
  // message a resent copy repeats.
  enum class Numbering { kNext, kGapFill, kCopy };
  // Options of the one send path that every outbound message takes.
  struct Outgoing {
    std::string_view msgType;
    // The message's own fields after the standard header; for a copy, the stored message.
    std::string ownFields;
    Numbering numbering = Numbering::kNext;
    int64_t seqNum = 0;         // kGapFill and kCopy: the number the message carries
    bool store = true;          // kNext: keep it for resending (not the Logout)
    bool lockForNumber = true;  // take the number under the state lock (all but Logon)
    // The Logout of a disconnect: sent (by sendLocked) while the session is LoggingOut.
    bool whileClosing = false;
    // Called under the state lock while the number is taken (records a subscription).
    std::function<void()> underLock;
    // Called with the number once the message is built and stored, right before the write.
    std::function<void(int64_t seqNum)> beforeWrite;
    std::chrono::milliseconds writeTimeout{0};  // 0: the Timings' writeTimeout
  };
  struct SendOutcome {
    int64_t seqNum = 0;
    Error err;  // the write error, if any
  };

  // ----- numbers, store, send path (send_path.cpp)
  // The sequence file and the journal read back: the outbound number is the higher of the two.
  void loadSequenceNumbers();
  // A failure is logged here (when saving starts to fail, and when it works again) and
  // returned: the send path uses no number it could not save. The reader's saves go on in
  // memory.
  Error saveSequenceNumbers(const RemovedFileLook* look = nullptr);
  // With a durable sink: the records up to the current inbound number are held (but for an
  // awaited gap); and that gap's bounds, noted when found and cleared once filled.
  void markInboundDurable();
  void awaitGap(SeqRange gap);
  void gapFilledUpTo(int64_t seqNum);
  void resetSequenceNumbers();
  // Journals a message before it is written (kept in memory instead when the session has no
  // store); a failure is logged as saves are, and returned.
  Error storeMessage(int64_t seqNum, std::string_view msg);
  std::optional<std::string> storedMessage(int64_t seqNum);
  // Takes the send lock for one message; the Logout of a disconnect, whose caller holds it
  // already, goes to sendLocked.
  SendOutcome send(const StreamPtr& conn, Outgoing m) GW_EXCLUDES(sendMu_);
  SendOutcome sendLocked(const StreamPtr& conn, Outgoing m) GW_REQUIRES(sendMu_);
  std::string sendingTime() const;

  // ----- order entry (orders.cpp)
  // The connection of a logged-in session, or why there is none.
  Result<StreamPtr> loggedInConnection() const;
  // `given` when the caller chose it, else a new one from the session's counter.
  Result<std::string> requestID(const std::string& given);
  // The same for a ClOrdID, claimed for the request about to go out: refused when the session
  // has sent it before (see RequestIDSource::claimClOrdID).
  Result<std::string> claimClOrdID(const std::string& given);
  // Sends an application message through the send path; `underLock` records what it asks
  // for before the write, so that an answer racing the write finds it. An order's request
  // (`order`: its ClOrdID) is recorded in the order table with the number it goes out under.
  SendOutcome sendRequest(const StreamPtr& conn, std::string_view msgType, std::string fields,
                          std::function<void()> underLock = {}, const std::string* order = nullptr);
  // What an order request names: the table's order, or what the caller says of one the table
  // does not know.
  Result<OrderIdentity> namedOrder(const std::string& clOrdID, const std::string& symbol,
                                   std::optional<Side> side, const std::string& account) const;
  // The order status records that an execution report, cancel reject or business reject makes.
  std::optional<OrderStatus> applyToOrders(const Record& record);

  // ----- connect and logon (connect.cpp)
  // How an attempt to connect and log on ended.
  enum class Attempt { kLoggedOn, kFailed, kRefused, kCancelled };
  // Subscriptions to send again after a logon: (old MDReqID, symbol), one per symbol.
  using Renewals = std::vector<std::pair<std::string, std::string>>;
  struct AttemptOutcome {
    Attempt result = Attempt::kFailed;
    Error err;          // why it did not log in
    Renewals renewals;  // with `renew`: taken from the table once logged on
    // Logged on: the connection, and what came behind the Logon answer, for the reader.
    StreamPtr conn;
    std::string carried;
  };
  void logConnecting() const;
  // Dials and logs on; every failure is logged here. `attempt` stopped (a Disconnect) calls it
  // off. `resetNumbers`: this logon starts the numbers again although the configuration does
  // not ask it for every logon (a new trading window). `renew`: the subscriptions are taken
  // from the table once logged on, before the reader starts, so that a ResendRequest it
  // answers never sends a request being renewed.
  AttemptOutcome connectAttempt(std::stop_token attempt, bool resetNumbers, bool renew = false);
  // The owner of an unsupervised session: connects, logs on and reads until the connection
  // ends.
  void connectAndRead(std::stop_token attempt, std::stop_token stop);
  Error logon(const StreamPtr& conn, std::string& carried, bool resetNumbers);
  // Reads until the first whole message, the Logon answer, has come; `received` keeps what
  // came behind it.
  Result<std::string> readLogonAnswer(const StreamPtr& conn, std::string& received);
  // Keeps the last error of an unsupervised session and tells the application.
  void reportConnectFailure(ConnectStage stage, const Error& e);
  // A Logon answer under another BeginString than the session's: refused, with a Logout
  // (versions.cpp).
  Error checkLogonBeginString(const StreamPtr& conn, const MessageView& answer);
  // True when a message after the Logon came under another BeginString than the session's,
  // and the session has been ended with a Logout saying so (versions.cpp).
  bool endedForBeginString(const StreamPtr& conn, const MessageView& msg, ReadBatch& batch);
  // What the session's version makes of a program's ApplVerID (versions.cpp).
  ApplVersion applVersion() const;

  // ----- reader (reader.cpp)
  // Reads the connection on the session's owner thread until it ends, sending the heartbeats,
  // TestRequests and ResendRequests that come due meanwhile: a read waits until the next of
  // them at most. With `windowEnd`, the session is logged out when the wall clock reaches it;
  // true when that is how the connection ended.
  bool readMessages(const StreamPtr& conn, std::string carried, std::stop_token stop,
                    std::optional<WallTime> windowEnd = {});
  // The Logout at the trading window's end: nothing when the connection is gone (closed here,
  // `closedHere`, or by someone else first), else when to stop waiting for its answer.
  std::optional<Deadline> logOutAtWindowEnd(const StreamPtr& conn, bool& closedHere);
  // The counterparty's Logout has been read on `conn`, or the session no longer holds it.
  bool peerLoggedOutOn(const StreamPtr& conn) const;
  // A supervised session's watch for a silent counterparty: a TestRequest after a heartbeat
  // interval and a fifth without data, the connection ended after one more interval without
  // any. Returns the time of the next look, or nothing once the connection is ended.
  std::optional<Deadline> watchSilence(const StreamPtr& conn, Deadline lastArrival,
                                       std::optional<Deadline>& testRequestSent);
  void processMessage(const StreamPtr& conn, const MessageView& msg, ReadBatch& batch);
  void handleApplicationMessage(Handler handler, const MessageView& msg, ReadBatch& batch);
  // The MsgSeqNum a durable sink names the message's records by; 0 without one.
  int64_t sourceNumber(const MessageView& msg) const;
  // Saves the numbers the batch took, then hands on its staged records.
  void deliverStaged(ReadBatch& batch);
  // Hands the staged records to the durable sink; false when the session is stopping first.
  bool takeDurably(ReadBatch& batch);
  // ----- a program's view of received messages (program_messages.cpp)
  // Hands an application message to the program's onMessage, when it has one, after the
  // records of the messages before it and with its number saved.
  void passToProgram(const MessageView& msg, ReadBatch& batch);
  // With RejectUnknownTypes, a BusinessMessageReject for a type nobody took.
  void answerUnsupported(const StreamPtr& conn, Handler handler, const MessageView& msg,
                         ReadBatch& batch);
  // With a BookDepth, the books a market data message changed, staged behind its quotes.
  void updateBooks(const MessageView& msg, ReadBatch& batch);
  // With Validate: true when the message fails the dictionary's check and has been answered
  // with a Reject; it then goes no further.
  bool rejectedByDictionary(const StreamPtr& conn, const MessageView& msg, ReadBatch& batch);
  // With StrictSequence: true when the message's MsgSeqNum is below the expected one without
  // PossDupFlag, and the session has been ended with a Logout saying so.
  bool endedForLowNumber(const StreamPtr& conn, const MessageView& msg, ReadBatch& batch);
  // Ends the session over a received message that it cannot go on from: the read's records
  // before it are handed on, `text` is logged and is the Logout's Text and the reason reported.
  void endSessionFor(const StreamPtr& conn, const std::string& text, ReadBatch& batch);

  // ----- heartbeat and logout (heartbeat.cpp)
  // Sends the heartbeat due at `next`, if it is, and sets the next one; false when the
  // connection has ended (its failure ends it).
  bool heartbeatIfDue(const StreamPtr& conn, Deadline& next);
  Error sendHeartbeat(const StreamPtr& conn, std::string_view testReqID);
  // Ends the connection: Logout, close, DISCONNECTED. With `onlyIf`, only when the session
  // still holds that connection (a task of an old connection must not end a new one). With
  // `awaitAnswer`, a logged-on session's reader is given up to Timings::logoutAnswer to read
  // the counterparty's answering Logout before the close.
  void disconnectSession(const StreamPtr* onlyIf, bool awaitAnswer);
  // The two halves of disconnectSession, for a reader that reads the answer to its own Logout:
  // the Logout sent (`awaitAnswer`: an answer is to be read before the close), then the close.
  struct Teardown {
    StreamPtr conn;  // none: there was no connection
    bool awaitAnswer = false;
    bool movedOn = false;  // the session no longer holds `onlyIf`: nothing was done
  };
  Teardown beginTeardown(const StreamPtr* onlyIf, bool awaitAnswer);
  void finishTeardown(const StreamPtr& conn);
  // A task of `conn` ends it; `reason` is what the session reports as its last error.
  // `logoutText`, when given, is the Logout's Text (58).
  void disconnectFrom(const StreamPtr& conn, std::string reason, bool awaitAnswer = false,
                      std::string logoutText = {});
  // Waits, without any lock held on entry, until the reader of `conn` has read the
  // counterparty's Logout or ended, or the Timings' logoutAnswer has passed.
  void awaitLogoutAnswer(const StreamPtr& conn);
  // The reader of `conn` has read the counterparty's Logout (or ends): a disconnect waiting for
  // it goes on. True when a disconnect is under way, which then closes the connection itself.
  bool peerLoggedOut(const StreamPtr& conn);
  void readerEnded(const StreamPtr& conn);
  // A disconnect of `conn` is under way: its Logout is being written or answered.
  bool closingOn(const StreamPtr& conn) const;

  // ----- supervision (supervision.cpp)
  bool supervised() const { return config_.Supervision.Enabled; }
  // The owner of a supervised session: `stop` is the attempt's (a Disconnect), `task` the
  // thread's own.
  void supervise(std::stop_token stop, std::stop_token task);
  // Sleeps on the session's clock until `deadline` unless a token stops first; false when one
  // did.
  bool sleepUntil(Deadline deadline, std::stop_token a, std::stop_token b) const;
  // Waits until the wall clock reaches `t`, reading it every Timings::scheduleCheck; false when
  // stopped first.
  bool sleepUntilWallTime(WallTime t, std::stop_token stop) const;
  std::chrono::milliseconds reconnectDelay(int failures);
  // Takes every subscription from the table, one per symbol; renewSubscriptions sends them
  // again with new MDReqIDs.
  Renewals takeSubscriptions();
  void renewSubscriptions(const Renewals& renewals);
  // The start of the trading window whose first logon last reset the numbers, kept in the
  // store directory so that a restart within the window does not reset them again.
  std::optional<WallTime> lastResetWindow() const;
  void saveResetWindow(WallTime start);

  // ----- sequence check and resend (resend.cpp)
  // With `unsaved`, a number taken is not saved here: *unsaved is set, and the caller saves.
  Error checkInboundNumber(const MessageView& msg, const RemovedFileLook* look,
                           bool* unsaved = nullptr);
  // Notes a gap to ask for; the owner sends the request before its next read, merged with
  // every other gap found meanwhile (sendPendingResends).
  void requestResend(SeqRange gap);
  void sendPendingResends();
  // With a ResendRequestChunkSize (resend_chunks.cpp, under resendMu_): the part of `range` to
  // ask for now, the rest kept for later; empty while an earlier range is being filled.
  SeqRange takeResendChunk(SeqRange range) GW_REQUIRES(resendMu_);
  // Asks for the next range once `msg` fills the one asked for.
  void continueResendChunks(const MessageView& msg);
  // Says when saving the outstanding gaps starts to fail and when it works again.
  void noteGapsSaved(const Error& e);
  // After a logon: a ResendRequest for every gap still outstanding.
  void askAgainForGaps();
  void dropPendingResend();
  Error sendResendRequest(int64_t beginSeqNo, int64_t endSeqNo);
  void answerResendRequest(const MessageView& msg);
  // A stored MarketDataRequest that a supervised session has renewed (or the provider
  // rejected): answered with a gap fill, never sent again.
  bool staleSubscription(std::string_view stored) const;
  // An order older than the session's OrderResendMaxAge: answered with a gap fill.
  bool staleOrder(std::string_view stored) const;
  Error sendGapFill(const StreamPtr& conn, int64_t newSeqNo);
  void handleSequenceReset(const MessageView& msg, const RemovedFileLook* look);

  bool loggedInOn(const StreamPtr& conn) const;
  // Moves the state on (mu_ held).
  void apply(const SessionEvent& event) GW_REQUIRES(mu_) { moveTo(state_, event); }
  // A connection that ends now is followed by another attempt: the session is supervised and
  // neither a Disconnect nor the session's end has stopped it (mu_ held).
  bool reconnecting() const GW_REQUIRES_SHARED(mu_) {
    const std::stop_source* attempt = attemptOf(state_);
    return supervised() && attempt != nullptr && !attempt->stop_requested() &&
           !shutdown_.stop_requested();
  }
  // The session's own heartbeat interval when it has one, else the timings'.
  std::chrono::milliseconds heartbeatInterval() const {
    if (config_.HeartbeatInterval) return *config_.HeartbeatInterval;
    return timings_.heartbeatInterval;
  }
  StreamPtr connection() const;

  const SessionConfig config_;
  const Timings timings_;
  const SessionEnvironment env_;
  // Who else may be using this session's numbers: asked before each one is used; none
  // without a guard.
  const std::shared_ptr<OutboundGuard> guard_;
  EventSink& sink_;
  // The same sink, when it takes runs of quotes.
  MarketDataRunSink* const marketDataRuns_;

  // The state lock: the state (and with it the connection), LastHeartbeat, the
  // subscriptions. Held only for short steps, never across a write. It remains because the
  // owner is not the only one to read and change them: the status snapshot, the order calls
  // and Disconnect do, on their callers' threads.
  mutable SharedMutex mu_;
  // Where the session is (states.hpp): moved only by apply(), under mu_.
  SessionState state_ GW_GUARDED_BY(mu_);
  WallTime lastHeartbeat_ GW_GUARDED_BY(mu_){};  // the zero time until the first logon
  std::map<std::string, std::string> mdSubscriptions_ GW_GUARDED_BY(mu_);  // MDReqID -> symbol
  // Position requests sent (PosReqID -> the request), the most recent kMaxPositionRequests.
  static constexpr size_t kMaxPositionRequests = 1000;
  std::map<std::string, PositionQuery> posSubscriptions_ GW_GUARDED_BY(mu_);
  // What the snapshot reports whatever the state: the reconnects made, the last error.
  int64_t reconnects_ GW_GUARDED_BY(mu_) = 0;
  std::string lastError_ GW_GUARDED_BY(mu_);

  std::atomic<int64_t> outSeqNum_{0};
  std::atomic<int64_t> inSeqNum_{0};
  // With a durable sink, what the sequence file may say of the inbound number: the last one
  // whose messages' records the sink holds. The send path saves the file too, and must not
  // save a number the reader has taken in and not yet handed over. While a gap's resend is
  // awaited, the number before the gap, so that a crash asks for the gap again.
  std::atomic<int64_t> durableInSeqNum_{0};
  // The owner notes the gap; the send path, on an order call's thread, reads it when it saves.
  Mutex awaitedGapMu_;
  SeqRange awaitedGap_ GW_GUARDED_BY(awaitedGapMu_);  // empty: none

  // Held from taking an outbound number through the write, so that the order on the wire
  // always equals the sequence order. It remains because the API's calls write on their
  // callers' threads, beside the owner, to keep an order's way to the wire short.
  Mutex sendMu_;

  // A session whose store directory could not be made keeps its numbers, and the messages it
  // sent, in memory only: its saves fail and it sends all the same, as announced at start.
  const bool memoryOnly_;
  // What a memory-only session keeps for resending: its latest messages, at most this many.
  static constexpr size_t kMemoryOnlyMessages = 10000;
  // Why neither the sequence file nor the journal gave the numbers: Connect refuses, unless
  // the session resets its numbers at logon.
  Error loadError_;

  // Guards journal_ and memoryStore_: written by every sender, read by the owner's answers to
  // ResendRequests.
  Mutex storeMu_;
  std::map<int64_t, std::string> memoryStore_ GW_GUARDED_BY(storeMu_);
  SequenceFile seqFile_;
  // The send path's saves look for a removed sequence file as often as the reader's do.
  const RemovedFileLook sendSaveLook_;
  MessageJournal journal_ GW_GUARDED_BY(storeMu_);
  // Set while the first failure to save the sequence file (or to journal a message) is the
  // latest news: a failing store is logged when it starts failing and when it recovers, not at
  // every message.
  std::atomic<bool> saveFailing_{false};
  std::atomic<bool> journalFailing_{false};
  // The inbound gaps not yet filled, asked for again after every logon.
  GapFile gaps_;
  std::atomic<bool> gapsFailing_{false};

  // The schedule's windows, when the session is supervised and has one that is valid; an
  // invalid one refuses Connect with this error.
  std::optional<ScheduleCalendar> calendar_;
  Error scheduleError_;
  const ResetWindowFile resetWindow_;
  std::function<double()> random_;

  // Gaps waiting for a ResendRequest, merged into one range. Noted and sent by the owner, but
  // dropped by a disconnect on the caller's thread: hence the lock.
  Mutex resendMu_;
  SeqRange pendingResend_ GW_GUARDED_BY(resendMu_);
  // In ranges: the last number of the range asked for (0: none), and what is still to ask.
  int64_t chunkEnd_ GW_GUARDED_BY(resendMu_) = 0;
  SeqRange chunkRest_ GW_GUARDED_BY(resendMu_);

  // The reader's alone; made at the first market data message of a session with a BookDepth.
  std::unique_ptr<OrderBooks> books_;
  std::vector<Book> changedBooks_;
  // Read at the first message a session with Validate checks; null when it cannot be read.
  std::once_flag dictionaryRead_;
  std::shared_ptr<const Dictionary> dictionary_;
  // The session-level messages', the header's and the trailer's: dictionary_ itself unless
  // the session has a transport dictionary of its own.
  std::shared_ptr<const Dictionary> transportDictionary_;

  OrderTable orders_;
  RequestIDSource requestIDs_;

  // Stops the waits of the tasks (a full queue's back-pressure included) when the session goes.
  std::stop_source shutdown_;
  // Last, so that the tasks are joined before anything they use goes away.
  TaskGroup tasks_;
};

// The resent copy of a stored message: 52 now, 43=Y, 122 the stored SendingTime; 9 and 10
// made right.
std::string addPossDupFlag(std::string_view msg, std::string_view now);

// The Logon's fields that the session's FIX version needs: 1137 for FIXT.1.1.
std::string versionLogonFields(const SessionConfig& c);

// "1.5s", "250ms": short enough to read at a glance in the log.
std::string describeDelay(std::chrono::milliseconds d);

}  // namespace fix
