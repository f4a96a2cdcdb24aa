// The FIX side of provider-sim's trading: order requests read out of QuickFIX messages for the
// order book, the book's answers turned into ExecutionReport (8) and OrderCancelReject (9),
// the position and trade capture messages (AO, AP, AQ, AE), and the one-line descriptions the
// program prints.
//
// Numbers are written as text so that they never show an exponent or binary noise; prices
// keep at least their instrument's decimals (`priceDecimals`).
#pragma once

#include "order_book.hpp"

#include <quickfix/Message.h>

#include <string>

namespace sim {

// RequestForPositions (AN) and TradeCaptureReportRequest (AD), as received.
struct PositionRequest {
  std::string posReqId;
  std::string posReqType;
  std::string account;
  std::string accountType;
  std::string clearingBusinessDate;
  std::string symbol;  // empty: all symbols
};

struct TradeRequest {
  std::string tradeRequestId;
  std::string tradeRequestType;
  std::string symbol;  // empty: all symbols
};

NewOrderRequest readNewOrder(const FIX::Message& message);
CancelRequest readCancel(const FIX::Message& message);
ReplaceRequest readReplace(const FIX::Message& message);
StatusRequest readStatus(const FIX::Message& message);
PositionRequest readPositionRequest(const FIX::Message& message);
TradeRequest readTradeRequest(const FIX::Message& message);

FIX::Message executionReport(const ExecReport& report, int priceDecimals);
FIX::Message cancelReject(const CancelReject& reject);

// RequestForPositionsAck (AO): `result` is PosReqResult (728), `status` PosReqStatus (729).
FIX::Message positionsAck(const PositionRequest& request, const std::string& reportId, int total,
                          int result, int status, const std::string& text);
// PositionReport (AP) of one net position: the net quantity as LongQty or ShortQty of a
// single 702 entry of type TQ, the average entry price as SettlPrice.
FIX::Message positionReport(const PositionRequest& request, const std::string& reportId,
                            const Position& position, int priceDecimals);

// TradeCaptureReportRequestAck (AQ): `result` is TradeRequestResult (749), `status`
// TradeRequestStatus (750).
FIX::Message tradeRequestAck(const TradeRequest& request, int total, int result, int status,
                             const std::string& text);
// TradeCaptureReport (AE) of one fill.
FIX::Message tradeCaptureReport(const TradeRequest& request, const Fill& fill, int priceDecimals);

// Standard-output lines, e.g. "order ORLEQ2 ClOrdID=C1 OrderID=ORD-k2x9-1 buy 1 XAUUSD market
// filled @ 2650.40" or "reject ORLEQ2 cancel ClOrdID=C3 OrigClOrdID=C1: Too late to cancel:
// the order is filled".
std::string describe(const std::string& client, const ExecReport& report, int priceDecimals);
std::string describe(const std::string& client, const CancelReject& reject);

}  // namespace sim
