// Where a session's records go: the gateway's queues are the product's sink; a program that
// embeds the gateway can give its own.
#pragma once

#include <stop_token>
#include <string>
#include <variant>

#include "bounded_queue.hpp"
#include "connect_failure.hpp"
#include "records.hpp"

namespace fix {

// Everything a session can hand to its consumers.
using Record = std::variant<MarketData, MarketDataReject, ExecutionReport, Position, TradeCapture,
                            OrderStatus, SessionReject, OrderCancelReject, BusinessMessageReject>;

// How a record is handed on: wait for room (never lose it), try and say so in the log when the
// consumer cannot take it, or try silently.
enum class Delivery { kWait, kTryAndReport, kTry };

class EventSink {
 public:
  virtual ~EventSink() = default;
  // True when the record was taken (moved from); false leaves it as it was. kWait waits until
  // it is taken, or until `stop` is requested. `wakeups`, when given, holds back the wake-ups
  // of the consumers until its owner flushes it.
  virtual bool deliver(Record& record, Delivery delivery, std::stop_token stop,
                       WakeupBatch* wakeups) = 0;
  // A session has logged on; it has ended (with why: the counterparty's Logout and its text, a
  // read error, a Disconnect, ...). Nothing by default.
  virtual void loggedOn(const std::string& sessionID) { (void)sessionID; }
  virtual void loggedOut(const std::string& sessionID, const std::string& reason) {
    (void)sessionID;
    (void)reason;
  }
  // A connect or logon attempt has failed. Nothing by default.
  virtual void connectFailed(const ConnectFailure& failure) { (void)failure; }
};

}  // namespace fix
