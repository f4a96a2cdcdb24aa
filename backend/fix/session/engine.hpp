// The gateway's inside: the session table, queues and locks, and every internal operation,
// implemented across files by concern (configuration, sequence store and send path, connect
// and logon, reader, heartbeat and logout, resend, market data requests). Only the gateway and
// tests include this header.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fixgw/bounded_queue.hpp"
#include "fixgw/gateway.hpp"
#include "fixgw/records.hpp"
#include "fixgw/timings.hpp"
#include "store/sequence_store.hpp"
#include "transport/stream.hpp"
#include "wire/message.hpp"
#include "wire/sequence_math.hpp"

namespace fix {

// What a session owns besides its public members.
struct SessionRuntime {
  explicit SessionRuntime(const std::string& storeDir, const std::string& id);

  StreamPtr conn;  // guarded by the gateway lock
  // Stopped when `conn` is torn down, so that the heartbeat task of that connection ends at
  // once instead of sleeping until its next tick; a new one for each connection. Guarded by the
  // gateway lock.
  std::stop_source connectionEnded;

  std::shared_mutex msgStoreMu;  // guards msgStore and journal appends
  std::map<int64_t, std::string> msgStore;

  // Held from taking an outbound number through the write, so that the order on the wire
  // always equals the sequence order.
  std::mutex sendMu;

  SequenceFile seqFile;
  std::string journalPath;
  // Set while the first failure to save the sequence file is the latest news: a failing store
  // is logged when it starts failing and when it recovers, not at every message.
  std::atomic<bool> saveFailing{false};

  // Set by a disconnect before it waits for the send lock, so that senders queued behind it
  // give up without taking a number for a message that would never be written. Guarded by the
  // gateway lock; cleared with each new connection.
  bool closing = false;

  // Gaps waiting for a ResendRequest, merged into one range, and whether the session's one
  // ResendRequest task is running to send them.
  std::mutex resendMu;
  SeqRange pendingResend;
  bool resendTaskRunning = false;
};

// Threads of the gateway's tasks; all are asked to stop and joined when the gateway goes.
class TaskGroup {
 public:
  using Body = std::function<void(std::stop_token)>;
  // Starts a thread for a task; the product's starts a std::jthread, which throws
  // std::system_error when the system has no thread to give.
  using Starter = std::function<std::jthread(Body)>;

  ~TaskGroup() { stopAndJoin(); }
  // Runs `body` on a thread of its own. An error, never an exception, when no thread can be
  // started (the caller decides what the session does without it) or the group is stopping.
  [[nodiscard]] Error spawn(Body body);
  // Replaces how threads are started (tests: a system out of threads).
  void setStarter(Starter starter);
  void stopAndJoin();

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reapFinishedLocked();
  std::mutex mu_;
  bool stopping_ = false;
  Starter starter_;
  std::vector<Task> threads_;
};

// Options of the one send path that every sender follows.
struct Outgoing {
  std::string_view msgType;
  std::string ownFields;      // the message's own fields after the standard header
  bool lockForNumber = true;  // take the number under the gateway lock (all but Logon)
  // Called under the gateway lock while the number is taken (records a subscription).
  std::function<void()> underLock;
  // Called with the number once the message is built and stored, right before the write.
  std::function<void(int64_t seqNum)> beforeWrite;
};

struct SendOutcome {
  int64_t seqNum = 0;
  std::string message;  // the framed message as written
  Error err;            // the write error, if any
};

class Engine {
 public:
  Engine(EnvLookup env, Timings timings);
  ~Engine();

  // ----- table, configuration, status
  const Timings timings;
  mutable std::shared_mutex mu;  // the gateway lock
  std::map<std::string, std::unique_ptr<LPSession>> sessions;
  BoundedQueue<ExecutionReport> execReports{1000};
  BoundedQueue<MarketData> marketData{10000};
  BoundedQueue<MarketDataReject> mdRejects{100};
  BoundedQueue<Position> positions{1000};
  BoundedQueue<TradeCapture> trades{5000};
  BoundedQueue<OrderStatus> orderStatuses{1000};
  std::map<std::string, std::string> mdSubscriptions;
  std::map<std::string, bool> posSubscriptions;
  TaskGroup tasks;

  LPSession* find(const std::string& id) const;
  std::map<std::string, SessionInfo> detailedStatus() const;
  std::string getEnvOrDefault(const std::string& key, const std::string& defaultValue) const;
  int64_t getEnvIntOrDefault(const std::string& key, int64_t defaultValue) const;
  bool getEnvBoolOrDefault(const std::string& key, bool defaultValue) const;
  // Logs, once per variable, a value that is set but not understood and the value used instead.
  void warnNotUnderstood(const std::string& key, const std::string& value,
                         std::string_view expected, const std::string& used) const;

  // ----- sequence numbers, store, send path
  void loadSequenceNumbers(LPSession& s);
  // A failure is logged here (when saving starts to fail, and when it works again); the numbers
  // go on in memory either way, so callers have nothing to decide.
  void saveSequenceNumbers(LPSession& s);
  int64_t getNextOutSeqNum(LPSession& s);
  void resetSequenceNumbers(LPSession& s);
  void storeMessage(LPSession& s, int64_t seqNum, std::string msg);
  std::optional<std::string> getStoredMessage(LPSession& s, int64_t seqNum);
  // Number (saved), SendingTime, body, frame, store, one write with a deadline on `conn`.
  SendOutcome send(LPSession& s, const StreamPtr& conn, Outgoing m);

  // ----- connect and logon
  Error Connect(const std::string& id);
  void connectSession(LPSession& s);
  // The logon exchange; bytes that arrived after the answer are left in `carried` for the
  // reader.
  Error sendLogon(LPSession& s, const StreamPtr& conn, std::string& carried);

  // ----- reader and dispatch
  void readMessages(LPSession& s, const StreamPtr& conn, std::string carried, std::stop_token stop);
  void processMessage(LPSession& s, const StreamPtr& conn, const MessageView& msg);

  // ----- heartbeat and logout
  void heartbeatLoop(LPSession& s, const StreamPtr& conn, std::stop_token stop);
  Error sendHeartbeat(LPSession& s, const StreamPtr& conn, std::string_view testReqID);
  Error Disconnect(const std::string& id);
  // Disconnect on behalf of a task tied to `conn`; does nothing when the session has moved on
  // to another connection meanwhile (a quick reconnect must not be torn down by a stale task).
  void disconnectFrom(LPSession& s, const StreamPtr& conn);
  void disconnectSession(LPSession& s, const StreamPtr* onlyIf);
  // Carried text beyond this is a peer that never completes a message: it is dropped.
  static constexpr size_t kMaxCarriedBytes = 1 << 20;

  // ----- gap detection and resend
  Error validateAndUpdateInSeq(LPSession& s, std::string_view msg);
  // Asks for `gap`, merged with any gap still waiting, from the session's one resend task.
  void requestResend(LPSession& s, SeqRange gap);
  // Forgets the gaps still waiting: they belonged to a connection that has ended.
  void dropPendingResend(LPSession& s);
  Error sendResendRequest(LPSession& s, int64_t beginSeqNo, int64_t endSeqNo);
  void handleResendRequest(LPSession& s, std::string_view msg);
  Error sendSequenceReset(LPSession& s, const StreamPtr& conn, int64_t newSeqNo);
  void handleSequenceReset(LPSession& s, std::string_view msg);

  // ----- market data
  Result<std::string> SubscribeMarketData(const std::string& id, const std::string& symbol);

  // Stops the waits of the session tasks (execution report back-pressure included) when the
  // gateway is destroyed.
  std::stop_token shutdownToken() const { return shutdown_.get_token(); }

 private:
  EnvLookup env_;
  std::stop_source shutdown_;
  mutable std::mutex warnedMu_;
  mutable std::set<std::string> warned_;
};

// The resent copy of a stored message: 52 now, 43=Y, 122 the stored SendingTime; 9 and 10
// made right.
std::string addPossDupFlag(std::string_view msg);

}  // namespace fix
