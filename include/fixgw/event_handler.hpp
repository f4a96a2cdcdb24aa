// The application's side of the gateway: callbacks, given instead of or beside the queues.
//
// When they are called: every callback of one session runs on that session's own threads, one
// at a time, in the order the events happened. Records and rejects are called on the session's
// reader, in the order their messages arrived, before the reader reads on; onLogon comes from
// the task that logged the session on, before its reader starts; onLogout from whichever task
// ended the session, after its connection is closed; onConnectFailed from the task that made
// the attempt, after the attempt's lines are logged and before any next attempt. Callbacks of
// different sessions may run at the same time. A callback holds up its session while it runs
// (nothing more is read), so it should hand long work to a thread of its own; it may call the
// gateway's operations, other than destroying the gateway. A callback that throws is caught
// where the gateway called it: the exception is logged with the callback's name and the
// session, and the session goes on with its next event.
#pragma once

#include <atomic>
#include <string>

#include "connect_failure.hpp"
#include "message_view.hpp"
#include "records.hpp"

namespace fix {

class EventHandler {
 public:
  virtual ~EventHandler() = default;

  virtual void onLogon(const std::string& sessionID) { (void)sessionID; }
  // `reason`: the counterparty's Logout text, a read error, "Disconnect", ...
  virtual void onLogout(const std::string& sessionID, const std::string& reason) {
    (void)sessionID;
    (void)reason;
  }
  // A connect or logon attempt that failed, with the step it failed at; a supervised session
  // tries again as its settings say, each failed attempt called here.
  virtual void onConnectFailed(const ConnectFailure& failure) { (void)failure; }
  virtual void onMarketData(const MarketData& quote) { (void)quote; }
  virtual void onMarketDataReject(const MarketDataReject& reject) { (void)reject; }
  virtual void onExecutionReport(const ExecutionReport& report) { (void)report; }
  virtual void onOrderStatus(const OrderStatus& status) { (void)status; }
  virtual void onOrderCancelReject(const OrderCancelReject& reject) { (void)reject; }
  virtual void onPosition(const Position& position) { (void)position; }
  virtual void onTradeCapture(const TradeCapture& trade) { (void)trade; }
  // A session-level Reject (35=3) of one of our messages.
  virtual void onSessionReject(const SessionReject& reject) { (void)reject; }
  // A BusinessMessageReject (35=j) of one of our application messages. When it names one of
  // our orders, an onOrderStatus follows with the order as it leaves it.
  virtual void onBusinessMessageReject(const BusinessMessageReject& reject) { (void)reject; }
  // A session's book of one symbol after a message changed it (with book_depth set).
  virtual void onBook(const Book& book) { (void)book; }

  // Every application message that arrives, whatever its type, before the record it makes (if
  // any): for the message types and fields the records do not carry. The view points into the
  // session's read buffer and is valid during the call only. A session calls it only while the
  // program has one of its own: the inbound path stays as it is without.
  virtual void onMessage(const std::string& sessionID, const MessageView& message) {
    (void)sessionID;
    (void)message;
    messagesIgnored_.store(true, std::memory_order_relaxed);
  }
  // False once onMessage has been found to be the one above: known after the first message.
  bool takesMessages() const { return !messagesIgnored_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> messagesIgnored_{false};
};

}  // namespace fix
