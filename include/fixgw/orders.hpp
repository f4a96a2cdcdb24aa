// What a program asks of a trading session: orders, their cancels and replaces, order status,
// positions and trade reports. Each request is checked in full before anything is sent; a
// refused one uses no sequence number and leaves nothing on the wire.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "message.hpp"
#include "records.hpp"

namespace fix {

// Every request takes ExtraFields: the venue's own tags (a strategy tag, a client ID, ...),
// written after the request's own fields, the header's optional fields (115, 50, ...) ahead of
// them. They are checked with the request: no field the request writes itself, nor one of the
// session's header or trailer.

// FIX 54 Side: 1 buy, 2 sell.
enum class Side : char { Buy = '1', Sell = '2' };
// FIX 40 OrdType.
enum class OrdType : char { Market = '1', Limit = '2', Stop = '3', StopLimit = '4' };
// FIX 59 TimeInForce.
enum class TimeInForce : char {
  Day = '0',
  GoodTillCancel = '1',
  ImmediateOrCancel = '3',
  FillOrKill = '4',
};

// A NewOrderSingle (35=D).
struct NewOrder {
  // Empty: the gateway makes one that no order of this session has had, across restarts too.
  std::string ClOrdID;
  // Empty: the session's trading account.
  std::string Account;
  std::string Symbol;
  Side side = Side::Buy;
  double OrderQty = 0;
  OrdType Type = OrdType::Market;
  std::optional<double> Price;   // 44: limit and stop-limit orders
  std::optional<double> StopPx;  // 99: stop and stop-limit orders
  TimeInForce TIF = TimeInForce::Day;
  // Empty: the time of the call.
  std::optional<WallTime> TransactTime;
  FieldMap ExtraFields;
};

// An OrderCancelRequest (35=F) for an order of this session. The symbol, side and quantity
// come from the order table; an order the table does not know (placed before a restart, or by
// another system) needs them given.
struct OrderCancel {
  std::string OrigClOrdID;
  std::string ClOrdID;  // empty: made by the gateway
  std::string Symbol;
  std::optional<Side> side;
  std::optional<double> OrderQty;
  std::string Account;  // for an order the table does not know; empty: the session's
  FieldMap ExtraFields;
};

// An OrderCancelReplaceRequest (35=G): what is not given stays as the order has it.
struct OrderReplace {
  std::string OrigClOrdID;
  std::string ClOrdID;  // empty: made by the gateway
  std::optional<double> OrderQty;
  std::optional<double> Price;
  std::optional<double> StopPx;
  std::optional<TimeInForce> TIF;
  // Only for an order the table does not know.
  std::string Symbol;
  std::optional<Side> side;
  std::optional<OrdType> Type;
  std::string Account;  // empty: the session's
  FieldMap ExtraFields;
};

// An OrderStatusRequest (35=H); symbol and side as for OrderCancel.
struct OrderStatusQuery {
  std::string ClOrdID;
  std::string Symbol;
  std::optional<Side> side;
  FieldMap ExtraFields;
};

// A RequestForPositions (35=AN).
struct PositionQuery {
  std::string PosReqID;  // empty: made by the gateway
  std::string Account;   // empty: the session's trading account
  std::string Symbol;    // empty: every instrument
  FieldMap ExtraFields;
};

// A TradeCaptureReportRequest (35=AD).
struct TradeQuery {
  std::string TradeRequestID;  // empty: made by the gateway
  std::string Symbol;          // empty: every instrument
  FieldMap ExtraFields;
};

// OrdStatus (39) codes as words, for people: NEW, PARTIALLY_FILLED, FILLED, DONE_FOR_DAY,
// CANCELED, REPLACED, PENDING_CANCEL, STOPPED, REJECTED, SUSPENDED, PENDING_NEW, CALCULATED,
// EXPIRED, ACCEPTED_FOR_BIDDING, PENDING_REPLACE; an unknown code as it is.
std::string_view ordStatusName(std::string_view code);
// Whether an order in this OrdStatus can still trade or change.
bool ordStatusIsFinal(std::string_view code);

}  // namespace fix
