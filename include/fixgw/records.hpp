// The event records that the application-message handlers put on the gateway's queues.
// Records travel by value; a consumer owns what it takes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace fix {

using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;

// One quote: the top of the book of a snapshot (35=W), or one entry of an incremental refresh
// (35=X).
struct MarketData {
  std::string Symbol;
  double Bid = 0;
  double Ask = 0;
  double BidSize = 0;
  double AskSize = 0;
  std::string MDReqID;  // empty for records made from an incremental refresh
  std::string SessionID;
  WallTime Timestamp{};
  // 290, the level of the book an incremental entry changes (1 the top); 0 when the entry does
  // not say, and in records made from a snapshot, which carry the top of each side.
  int64_t MDEntryPositionNo = 0;
};

// One rejected market data request (35=Y).
struct MarketDataReject {
  std::string MDReqID;
  std::string Reason;  // 281 as received, not translated
  std::string Text;
  std::string SessionID;
};

struct ExecutionReport {
  std::string OrderID;
  std::string ExecType;  // 150 translated: NEW, FILLED, CANCELED, REJECTED, else as received
  std::string Symbol;
  std::string Side;  // 54 as received
  double Volume = 0;
  double Price = 0;
  std::string LPOrderID;
  std::string Text;
  WallTime Timestamp{};  // when the report arrived
  std::string SessionID;
  std::string ClOrdID;      // 11
  std::string OrigClOrdID;  // 41
  std::string OrdStatus;    // 39 as received
  double LastQty = 0;       // 32
  double LastPx = 0;        // 31
  double CumQty = 0;        // 14
  double LeavesQty = 0;     // 151
  double AvgPx = 0;         // 6
  WallTime TransactTime{};  // 60; when absent or unreadable, the time the report arrived
  bool PossDup = false;     // 43=Y: possibly seen before
};

// The state of one of our orders after a change: the order table's entry (see
// FIXGateway::GetOrder). Side, OrdStatus and OrdType are FIX codes ("1", "2", ...).
struct OrderStatus {
  std::string OrderID;
  std::string ClOrdID;
  std::string Symbol;
  std::string Side;
  std::string OrdStatus;
  std::string OrdType;
  double Price = 0;
  double OrderQty = 0;
  double CumQty = 0;
  double LeavesQty = 0;
  double AvgPx = 0;
  std::string Account;
  std::string Text;
  std::string SessionID;
  WallTime Timestamp{};
  int64_t TimestampMs = 0;
};

struct Position {
  std::string Symbol;
  std::string Side;  // BUY, SELL or empty
  double Volume = 0;
  double EntryPrice = 0;
  double CurrentPnL = 0;
  std::string PosReqID;
  std::string SessionID;
  std::string Account;
  std::string PositionID;
  WallTime Timestamp{};
  int64_t TimestampMs = 0;
};

struct TradeCapture {
  std::string TradeID;
  std::string OrderID;
  std::string ClOrdID;
  std::string Symbol;
  std::string Side;  // BUY, SELL or empty
  double Volume = 0;
  double Price = 0;
  std::string Account;
  std::string TradeDate;
  WallTime TransactTime{};
  std::string SessionID;
  int64_t TimestampMs = 0;
};

// An OrderCancelReject (35=9): a cancel or replace the counterparty refused.
struct OrderCancelReject {
  std::string SessionID;
  std::string OrderID;       // 37
  std::string ClOrdID;       // 11: the refused request's
  std::string OrigClOrdID;   // 41: the order's
  std::string OrdStatus;     // 39: the order's, as it stays
  std::string ResponseTo;    // 434: 1 cancel, 2 replace
  std::string CxlRejReason;  // 102 as received
  std::string Text;          // 58
  WallTime Timestamp{};
};

// A session-level Reject (35=3) of one of our messages: what the counterparty refused and why.
struct SessionReject {
  std::string SessionID;
  int64_t RefSeqNum = 0;   // 45
  std::string RefTagID;    // 371, when given
  std::string RefMsgType;  // 372, when given
  std::string Reason;      // 373 as received, not translated
  std::string Text;        // 58
  WallTime Timestamp{};
};

// A BusinessMessageReject (35=j): an application message of ours the counterparty refused.
struct BusinessMessageReject {
  int64_t RefSeqNum = 0;             // 45: the refused message's MsgSeqNum; 0 when absent
  std::string RefMsgType;            // 372
  std::string BusinessRejectRefID;   // 379: the refused message's ID (a ClOrdID, an MDReqID, ...)
  std::string BusinessRejectReason;  // 380 as received, not translated
  std::string Text;                  // 58
  std::string SessionID;
  WallTime Timestamp{};
};

// One price level of a Book.
struct BookLevel {
  double Price = 0;
  double Size = 0;
};

// A session's book of one symbol, to the session's book_depth, after a market data message
// changed it: bids best (highest) first, offers best (lowest) first.
struct Book {
  std::string SessionID;
  std::string Symbol;
  std::vector<BookLevel> Bids;
  std::vector<BookLevel> Asks;
  WallTime Timestamp{};  // when the message that changed it arrived
};

}  // namespace fix
