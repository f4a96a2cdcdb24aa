/*
 * Translates between QuickFIX messages and the order book's plain structs, holding no state of its
 * own. The read functions copy field text as it arrives, parsing and checking nothing, so judging
 * the values falls to whoever receives the request. In the other direction, each builder starts
 * from a message carrying just its type, writes some fields unconditionally and leaves out
 * optional ones that have no value. The describe functions turn the same reports and rejects into
 * one line of text, so a message and its printed line can be made from one struct.
 */
#include "order_messages.hpp"

#include <quickfix/FixFieldNumbers.h>
#include <quickfix/FixValues.h>

namespace sim {

namespace {

namespace tag = FIX::FIELD;

// The field's text, or "" when the message does not carry it.
std::string text(const FIX::FieldMap& message, int field) {
  // getField throws FieldNotFound on a missing tag, hence the test first. Callers cannot tell an
  // absent field from an empty one.
  return message.isSetField(field) ? message.getField(field) : std::string();
}

// For optional fields: a FIX tag may not be sent without a value, so an empty string means the tag
// is left out.
void setText(FIX::FieldMap& message, int field, const std::string& value) {
  if (!value.empty()) message.setField(field, value);
}

// For codes held as a char. Building a one-character string keeps the code itself: '1' goes out as
// "1", whereas std::to_string would give its character number, "49".
void setCode(FIX::FieldMap& message, int field, char value) {
  message.setField(field, std::string(1, value));
}

// Sets MsgType alone; the remaining header fields, such as the CompIDs and sequence number, are
// not filled in here.
FIX::Message withType(const char* msgType) {
  FIX::Message message;
  message.getHeader().setField(FIX::MsgType(msgType));
  return message;
}

// Quantities have no minimum number of decimals, unlike prices: 1 gives "1" and 0.5 gives "0.5".
std::string quantityText(double value) {
  return formatDecimal(value, 0);
}

// A code other than buy or sell stays visible in the text, so '7' reads "side 7".
std::string sideWord(char side) {
  if (side == code::kBuy) return "buy";
  if (side == code::kSell) return "sell";
  return std::string("side ") + side;
}

// "buy 1 XAUUSD limit 2600.00", "sell 0.5 EURUSD stop 1.08000 limit 1.07950".
std::string orderSummary(const Order& order, int priceDecimals) {
  std::string summary =
      sideWord(order.side) + " " + quantityText(order.quantity) + " " + order.symbol;
  // Both prices are formatted before the order type is known. One the order lacks is formatted
  // from its default of 0, and the switch then leaves it out for the types that do not use it.
  const std::string price = formatDecimal(order.price, priceDecimals);
  const std::string stop = formatDecimal(order.stopPx, priceDecimals);
  switch (order.ordType) {
    case code::kMarket:
      return summary + " market";
    case code::kLimit:
      return summary + " limit " + price;
    case code::kStop:
      return summary + " stop " + stop;
    case code::kStopLimit:
      return summary + " stop " + stop + " limit " + price;
    default:
      return summary + " OrdType " + order.ordType;
  }
}

}  // namespace

// Numbers stay text here: a quantity of "abc" reaches the request as "abc", and a missing price as
// "".
NewOrderRequest readNewOrder(const FIX::Message& message) {
  NewOrderRequest request;
  request.clOrdId = text(message, tag::ClOrdID);
  request.account = text(message, tag::Account);
  request.symbol = text(message, tag::Symbol);
  request.side = text(message, tag::Side);
  request.ordType = text(message, tag::OrdType);
  request.quantity = text(message, tag::OrderQty);
  request.price = text(message, tag::Price);
  request.stopPx = text(message, tag::StopPx);
  request.timeInForce = text(message, tag::TimeInForce);
  return request;
}

// OrigClOrdID names the order to cancel, while ClOrdID is the identifier of the cancel request
// itself; swapping them would aim at the wrong order.
CancelRequest readCancel(const FIX::Message& message) {
  CancelRequest request;
  request.origClOrdId = text(message, tag::OrigClOrdID);
  request.clOrdId = text(message, tag::ClOrdID);
  request.orderId = text(message, tag::OrderID);
  request.symbol = text(message, tag::Symbol);
  request.side = text(message, tag::Side);
  return request;
}

// Carries the terms wanted after the replace, not just the changed ones. A field the client
// omitted arrives empty, with no fallback to the existing order's value here.
ReplaceRequest readReplace(const FIX::Message& message) {
  ReplaceRequest request;
  request.origClOrdId = text(message, tag::OrigClOrdID);
  request.clOrdId = text(message, tag::ClOrdID);
  request.orderId = text(message, tag::OrderID);
  request.account = text(message, tag::Account);
  request.symbol = text(message, tag::Symbol);
  request.side = text(message, tag::Side);
  request.quantity = text(message, tag::OrderQty);
  request.ordType = text(message, tag::OrdType);
  request.price = text(message, tag::Price);
  request.stopPx = text(message, tag::StopPx);
  request.timeInForce = text(message, tag::TimeInForce);
  return request;
}

// ClOrdID here names the order being asked about, not a new request, so there is no OrigClOrdID to
// read.
StatusRequest readStatus(const FIX::Message& message) {
  StatusRequest request;
  request.clOrdId = text(message, tag::ClOrdID);
  request.orderId = text(message, tag::OrderID);
  request.symbol = text(message, tag::Symbol);
  request.side = text(message, tag::Side);
  return request;
}

PositionRequest readPositionRequest(const FIX::Message& message) {
  PositionRequest request;
  request.posReqId = text(message, tag::PosReqID);
  request.posReqType = text(message, tag::PosReqType);
  request.account = text(message, tag::Account);
  request.accountType = text(message, tag::AccountType);
  request.clearingBusinessDate = text(message, tag::ClearingBusinessDate);
  request.symbol = text(message, tag::Symbol);
  return request;
}

TradeRequest readTradeRequest(const FIX::Message& message) {
  TradeRequest request;
  request.tradeRequestId = text(message, tag::TradeRequestID);
  request.tradeRequestType = text(message, tag::TradeRequestType);
  request.symbol = text(message, tag::Symbol);
  return request;
}

// The report holds its own copy of the order as it stood after the event, so status and quantities
// written here belong to that event even if the order has since changed.
FIX::Message executionReport(const ExecReport& report, int priceDecimals) {
  const Order& order = report.order;
  FIX::Message message = withType(FIX::MsgType_ExecutionReport);
  message.setField(tag::OrderID, order.orderId);
  setText(message, tag::ClOrdID, order.clOrdId);
  setText(message, tag::OrigClOrdID, report.origClOrdId);
  message.setField(tag::ExecID, report.execId);
  setCode(message, tag::ExecType, report.execType);
  setCode(message, tag::OrdStatus, order.status);
  // The default of -1 means no reason. The test is >= 0 because 0 is itself a valid OrdRejReason.
  if (report.rejectReason >= 0)
    message.setField(tag::OrdRejReason, std::to_string(report.rejectReason));
  setText(message, tag::Account, order.account);
  setText(message, tag::Symbol, order.symbol);
  setCode(message, tag::Side, order.side);
  // A quantity of 0 marks one that could not be read, so the tag is omitted rather than reporting
  // a number the client never sent.
  if (order.quantity > 0) message.setField(tag::OrderQty, quantityText(order.quantity));
  // Compares with the zero char, not the digit '0': an order type that was never established has
  // no code to send.
  if (order.ordType != 0) setCode(message, tag::OrdType, order.ordType);
  // The flags decide, not the values, so a price of 0 that was really given would still be
  // reported.
  if (order.hasPrice) message.setField(tag::Price, formatDecimal(order.price, priceDecimals));
  if (order.hasStopPx) message.setField(tag::StopPx, formatDecimal(order.stopPx, priceDecimals));
  message.setField(tag::LastQty, quantityText(report.lastQty));
  // Without a fill the price is a plain "0"; with one it keeps the instrument's decimals, so
  // 2650.4 at two decimals becomes "2650.40". AvgPx below follows the same rule, using CumQty.
  message.setField(tag::LastPx,
                   formatDecimal(report.lastPx, report.lastQty > 0 ? priceDecimals : 0));
  // Derived from the status as well as the quantities: a canceled order for 1 with nothing filled
  // reports 0 left, not 1.
  message.setField(tag::LeavesQty, quantityText(order.leavesQty()));
  message.setField(tag::CumQty, quantityText(order.cumQty));
  message.setField(tag::AvgPx, formatDecimal(order.avgPx, order.cumQty > 0 ? priceDecimals : 0));
  message.setField(tag::TransactTime, report.transactTime);
  setText(message, tag::Text, report.text);
  return message;
}

FIX::Message cancelReject(const CancelReject& reject) {
  FIX::Message message = withType(FIX::MsgType_OrderCancelReject);
  message.setField(tag::OrderID, reject.orderId);
  message.setField(tag::ClOrdID, reject.clOrdId);
  message.setField(tag::OrigClOrdID, reject.origClOrdId);
  setCode(message, tag::OrdStatus, reject.ordStatus);
  setCode(message, tag::CxlRejResponseTo, reject.responseTo);
  // The reason is an int and goes through std::to_string, unlike the two char codes above it.
  message.setField(tag::CxlRejReason, std::to_string(reject.reason));
  setText(message, tag::Text, reject.text);
  return message;
}

// Echoes the request's identifier and account fields so the client can match the answer; total
// announces how many position reports there are.
FIX::Message positionsAck(const PositionRequest& request, const std::string& reportId, int total,
                          int result, int status, const std::string& text) {
  FIX::Message message = withType(FIX::MsgType_RequestForPositionsAck);
  message.setField(tag::PosMaintRptID, reportId);
  setText(message, tag::PosReqID, request.posReqId);
  message.setField(tag::TotalNumPosReports, std::to_string(total));
  message.setField(tag::PosReqResult, std::to_string(result));
  message.setField(tag::PosReqStatus, std::to_string(status));
  setText(message, tag::Account, request.account);
  setText(message, tag::AccountType, request.accountType);
  setText(message, tag::Text, text);
  return message;
}

FIX::Message positionReport(const PositionRequest& request, const std::string& reportId,
                            const Position& position, int priceDecimals) {
  FIX::Message message = withType(FIX::MsgType_PositionReport);
  message.setField(tag::PosMaintRptID, reportId);
  setText(message, tag::PosReqID, request.posReqId);
  message.setField(tag::PosReqResult, std::to_string(FIX::PosReqResult_VALID_REQUEST));
  setText(message, tag::Account, request.account);
  setText(message, tag::AccountType, request.accountType);
  message.setField(tag::Symbol, position.symbol);
  message.setField(tag::SettlPrice, formatDecimal(position.averagePrice, priceDecimals));
  setText(message, tag::ClearingBusinessDate, request.clearingBusinessDate);
  // PosType comes first because it is the delimiter that starts each entry of the group. The
  // trailing 0 ends the variadic field list and must stay.
  FIX::Group amount(tag::NoPositions, tag::PosType,
                    FIX::message_order(tag::PosType, tag::LongQty, tag::ShortQty, 0));
  amount.setField(tag::PosType, FIX::PosType_TRANSACTION_QUANTITY);
  // Splits the signed net into two non-negative quantities, sending both: a net of -0.5 gives
  // LongQty "0" and ShortQty "0.5".
  amount.setField(tag::LongQty, quantityText(position.net > 0 ? position.net : 0));
  amount.setField(tag::ShortQty, quantityText(position.net < 0 ? -position.net : 0));
  // addGroup stores a copy and updates the NoPositions count, so the entry must be complete before
  // this call.
  message.addGroup(amount);
  return message;
}

FIX::Message tradeRequestAck(const TradeRequest& request, int total, int result, int status,
                             const std::string& text) {
  FIX::Message message = withType(FIX::MsgType_TradeCaptureReportRequestAck);
  message.setField(tag::TradeRequestID, request.tradeRequestId);
  message.setField(tag::TradeRequestType, request.tradeRequestType);
  message.setField(tag::TradeRequestResult, std::to_string(result));
  message.setField(tag::TradeRequestStatus, std::to_string(status));
  message.setField(tag::TotNumTradeReports, std::to_string(total));
  setText(message, tag::Text, text);
  return message;
}

// TradeRequestID ties the report to the request being answered, while the other identifiers come
// from the stored fill and so do not vary between requests.
FIX::Message tradeCaptureReport(const TradeRequest& request, const Fill& fill, int priceDecimals) {
  FIX::Message message = withType(FIX::MsgType_TradeCaptureReport);
  message.setField(tag::TradeReportID, fill.tradeReportId);
  message.setField(tag::TradeRequestID, request.tradeRequestId);
  message.setField(tag::TradeReportTransType, "0");  // new
  message.setField(tag::PreviouslyReported, "N");
  message.setField(tag::ExecID, fill.execId);
  message.setField(tag::OrderID, fill.orderId);
  setText(message, tag::ClOrdID, fill.clOrdId);
  message.setField(tag::Symbol, fill.symbol);
  setCode(message, tag::Side, fill.side);
  message.setField(tag::LastQty, quantityText(fill.quantity));
  message.setField(tag::LastPx, formatDecimal(fill.price, priceDecimals));
  setText(message, tag::Account, fill.account);
  // Takes YYYYMMDD from the front of the fill's own timestamp, so TradeDate and TransactTime
  // cannot disagree.
  message.setField(tag::TradeDate, fill.transactTime.substr(0, 8));
  message.setField(tag::TransactTime, fill.transactTime);
  return message;
}

std::string describe(const std::string& client, const ExecReport& report, int priceDecimals) {
  const Order& order = report.order;
  const std::string ids = client + " ClOrdID=" + order.clOrdId +
                          (report.origClOrdId.empty() ? "" : " OrigClOrdID=" + report.origClOrdId) +
                          " OrderID=" + order.orderId;
  const std::string summary = orderSummary(order, priceDecimals);
  // The colon belongs to the reason, so a report without text ends cleanly.
  const std::string reason = report.text.empty() ? "" : ": " + report.text;
  switch (report.execType) {
    case code::kExecNew:
      return "order " + ids + " " + summary + " accepted";
    case code::kExecTrade:
      return "order " + ids + " " + summary + " filled @ " +
             formatDecimal(report.lastPx, priceDecimals);
    // OrigClOrdID is set when a client's request is being answered, so its presence gives "cancel
    // ..."; without it the line reads "order ... canceled", as for an IOC order that could not
    // fill.
    case code::kExecCanceled:
      return (report.origClOrdId.empty() ? "order " : "cancel ") + ids + " " + summary +
             " canceled" + reason;
    // The order already carries its new terms, so the summary shows the result of the replace, not
    // what it was before.
    case code::kExecReplaced:
      return "replace " + ids + " now " + summary;
    case code::kExecRejected:
      return "reject " + client + " ClOrdID=" + order.clOrdId + reason;
    default:
      // Both tests matter: an unknown order has no details worth printing, while a rejected order
      // with a real OrderID still gets the full line below.
      if (order.status == code::kStatusRejected && order.orderId == "NONE")
        return "status " + client + " ClOrdID=" + order.clOrdId + reason;
      return "status " + ids + " " + summary + " " + statusWord(order.status);
  }
}

// Any responseTo other than the cancel code is worded as a replace.
std::string describe(const std::string& client, const CancelReject& reject) {
  return "reject " + client +
         (reject.responseTo == code::kResponseToCancel ? " cancel" : " replace") +
         " ClOrdID=" + reject.clOrdId + " OrigClOrdID=" + reject.origClOrdId + ": " + reject.text;
}

}  // namespace sim
