// The public face of the FIX 4.4 initiator gateway: a fixed table of four provider sessions,
// the operations that connect, subscribe and report on them, and the queues on which the
// providers' application messages arrive as records.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bounded_queue.hpp"
#include "error.hpp"
#include "event_handler.hpp"
#include "event_sink.hpp"
#include "message.hpp"
#include "orders.hpp"
#include "outbound_guard.hpp"
#include "records.hpp"
#include "session_config.hpp"
#include "session_info.hpp"
#include "timings.hpp"

namespace fix {

class FIXGateway {
 public:
  // The sessions of loadConfig(env), each keeping its files in the configured store directory.
  explicit FIXGateway(EnvLookup env = processEnvironment, Timings timings = {});
  // Sessions are disconnected and every task of the gateway is joined.
  ~FIXGateway();
  FIXGateway(const FIXGateway&) = delete;
  FIXGateway& operator=(const FIXGateway&) = delete;

  // Starts connecting a DISCONNECTED session; the outcome shows in its status.
  Error Connect(const std::string& sessionID);
  // Sends a Logout when connected, waits up to Timings::logoutAnswer for the counterparty's
  // answering Logout (read and counted), closes the connection, marks the session DISCONNECTED.
  Error Disconnect(const std::string& sessionID);
  std::map<std::string, SessionInfo> GetDetailedStatus() const;
  // Sends a MarketDataRequest for one symbol; returns its MDReqID.
  Result<std::string> SubscribeMarketData(const std::string& sessionID, const std::string& symbol);

  // Order entry (see orders.hpp). Each request is checked in full first: a refused one (an
  // unusable value, a session not logged in) returns the reason, uses no sequence number and
  // sends nothing. Each returns the ID it went out under: the ClOrdID, PosReqID or
  // TradeRequestID, made by the gateway when the caller gave none.
  Result<std::string> SendOrder(const std::string& sessionID, const NewOrder& order);
  Result<std::string> CancelOrder(const std::string& sessionID, const OrderCancel& cancel);
  Result<std::string> ReplaceOrder(const std::string& sessionID, const OrderReplace& replace);
  Result<std::string> RequestOrderStatus(const std::string& sessionID,
                                         const OrderStatusQuery& query);
  Result<std::string> RequestPositions(const std::string& sessionID, const PositionQuery& query);
  Result<std::string> RequestTradeCaptureReports(const std::string& sessionID,
                                                 const TradeQuery& query);
  // A message of the program's own making (see message.hpp), sent like the requests above:
  // numbered, stored and resent when the counterparty asks. Returns the MsgSeqNum it went out
  // under. Refused before anything is sent: an invalid value kept in the message, a field of
  // the standard header or trailer (8, 9, 35, 49, 56, 34, 52, 10, and 43 and 122, which a
  // resend writes), a session-level MsgType (0, 1, 2, 4, 5, A), a session not logged in.
  Result<int64_t> Send(const std::string& sessionID, const Message& message);
  // The session's own orders as its execution reports left them, by any ClOrdID the order
  // went by (its own, or that of a cancel or replace of it). Orders are kept while the
  // session lives (not across restarts); the oldest finished ones make room beyond 100,000.
  Result<OrderStatus> GetOrder(const std::string& sessionID, const std::string& clOrdID) const;
  std::vector<OrderStatus> GetOrders(const std::string& sessionID) const;

  BoundedQueue<MarketData>& GetMarketData();
  BoundedQueue<MarketDataReject>& GetMarketDataRejects();
  BoundedQueue<ExecutionReport>& GetExecutionReports();
  BoundedQueue<Position>& GetPositions();
  BoundedQueue<TradeCapture>& GetTrades();
  BoundedQueue<OrderStatus>& GetOrderStatuses();
  // The books of the sessions with a book_depth, one record per change.
  BoundedQueue<Book>& GetBooks();

  // A session's configuration (nullptr for an unknown ID); its live state is in
  // GetDetailedStatus.
  const SessionConfig* Session(const std::string& sessionID) const;

  struct Impl;
  // Made by the engine's own factory, with environment seams (see gateway_internal.hpp).
  explicit FIXGateway(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// The gateway with the sessions of the environment: those of the settings file that FIX_CONFIG
// names, or the four built-in ones when it is unset. A settings file with an error is said in
// the log, and the gateway then has no sessions: every operation answers with that error.
std::unique_ptr<FIXGateway> NewFIXGateway(EnvLookup env = processEnvironment, Timings timings = {});

// Records 100 us apart or closer (10,000 a second and more) are watched for by a blocked
// take(): on a virtual machine a sleeping thread takes tens of microseconds to wake.
inline constexpr std::chrono::nanoseconds kDefaultQueueAdaptiveWait =
    std::chrono::microseconds(100);

// How a program that embeds the gateway makes one.
struct GatewayOptions {
  // Where the sessions come from: this settings file; when empty, the file FIX_CONFIG names in
  // `env`; without either, the four built-in sessions.
  std::string settingsFile;
  // The environment: the built-in sessions' variables, FIX_CONFIG, and the variables a
  // settings file names for its passwords.
  EnvLookup env = processEnvironment;
  // Called with every session's events and records (see event_handler.hpp); none when null.
  std::shared_ptr<EventHandler> handler;
  // With a handler: also put the records on the queues, for GetMarketData() and the others.
  // Without one, the queues are always filled.
  bool queues = true;
  // How long a consumer blocked in take() watches its queue before it sleeps: a record that
  // comes meanwhile reaches it sooner (no wake-up), at the price of that much CPU whenever the
  // queue runs empty. 0, the default: it sleeps at once.
  std::chrono::nanoseconds queueActiveWait{0};
  // While records come at most this far apart, a consumer blocked in take() also watches its
  // queue until about when the next one is due (BoundedQueue::setAdaptiveWait): a stream that
  // fast reaches it without a wake-up each, at the price of keeping it busy, close to a whole
  // processor, while the stream lasts. Slower streams, and pauses, find it asleep. 0: never.
  std::chrono::nanoseconds queueAdaptiveWait{kDefaultQueueAdaptiveWait};
  Timings timings;
  // Takes every read's records durably before the session saves its inbound numbers (see
  // event_sink.hpp); none by default, and the numbers are saved before the records go on.
  std::shared_ptr<DurableSink> durable;
  // Makes a guard for each session's outbound numbers (see outbound_guard.hpp); none by
  // default, and every number is the session's own to use.
  OutboundGuards outboundGuards;
  // Top-level tables of the settings file that belong to the program (its own settings):
  // left alone instead of refused as unknown keys.
  std::vector<std::string> programTables;
};

// The gateway as `options` say; a settings file with an error is refused here, with the file,
// the line and the key in the error, and nothing is made.
Result<std::unique_ptr<FIXGateway>> OpenFIXGateway(GatewayOptions options);

}  // namespace fix
