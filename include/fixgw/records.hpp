// The event records that the application-message handlers put on the gateway's queues.
// Records travel by value; a consumer owns what it takes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace fix {

using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;

// One top-of-book quote (snapshot 35=W or one entry of an incremental refresh 35=X).
struct MarketData {
  std::string Symbol;
  double Bid = 0;
  double Ask = 0;
  double BidSize = 0;
  double AskSize = 0;
  std::string MDReqID;  // empty for records made from an incremental refresh
  std::string SessionID;
  WallTime Timestamp{};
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
  WallTime Timestamp{};
};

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

}  // namespace fix
