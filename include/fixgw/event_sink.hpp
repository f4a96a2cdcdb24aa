// Where a session's records go: the gateway's queues are the product's sink; a program that
// embeds the gateway can give its own.
#pragma once

#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <variant>

#include "bounded_queue.hpp"
#include "connect_failure.hpp"
#include "message_view.hpp"
#include "records.hpp"

namespace fix {

// Everything a session can hand to its consumers.
using Record =
    std::variant<MarketData, MarketDataReject, ExecutionReport, Position, TradeCapture, OrderStatus,
                 SessionReject, OrderCancelReject, BusinessMessageReject, Book>;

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
  // Whether the sink takes received application messages as they are, and one such message
  // (valid during the call only), before the records made of it.
  virtual bool takesMessages() const { return false; }
  virtual void message(const std::string& sessionID, const MessageView& msg) {
    (void)sessionID;
    (void)msg;
  }
};

// A record with the message it came from: that message's MsgSeqNum and the record's place
// among the records made from it (0, 1, ...). Together with the session they name the record
// across resends.
struct SourcedRecord {
  const Record* record;
  int64_t inSeq;
  uint32_t index;
};

// A sink that keeps a session's records durably (published and acknowledged, or written to an
// outbox of its own) before the session saves its inbound numbers: a record is then never lost
// to a crash, since a number that was not saved is asked for again after the restart. Given to
// a gateway (GatewayOptions::durable), it sees every record first; the records then go on to
// the handler and the queues as usual.
class DurableSink {
 public:
  virtual ~DurableSink() = default;
  // Called on the session's reader with the records of one read, in order; returns once it
  // holds them durably (true), or false when `stop` was requested first: the numbers are then
  // not saved and the records go no further. It may hold the reader for as long as it needs.
  virtual bool takeDurably(const std::string& sessionID, std::span<const SourcedRecord> records,
                           std::stop_token stop) = 0;
};

}  // namespace fix
