// The order-entry messages' own fields (after the standard header), built only from values
// that have passed their checks: a value that could end a field early, or a number FIX cannot
// carry, is refused here, before any sequence number is taken.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fixgw/error.hpp"
#include "fixgw/orders.hpp"

namespace fix {

// A number as FIX carries it: plain decimal, no exponent, at most eight decimals, trailing
// zeros dropped ("1", "2650.25", "0.0001"). nullopt for a value that is not finite or whose
// magnitude is 1e12 or more.
std::optional<std::string> formatDecimal(double value);

// Refuses a text that is empty (when `required`), longer than 64 characters, or holds a
// control character (the field separator SOH among them), which would cut the field short and
// smuggle the rest into the message as fields of its own. `what` names it in the error.
Error checkFieldText(std::string_view what, std::string_view value, bool required);

// What an order is known as when a cancel, replace or status request names it.
struct OrderIdentity {
  std::string OrderID;  // the counterparty's, when known
  std::string Account;
  std::string Symbol;
  Side side = Side::Buy;
  double OrderQty = 0;
  OrdType Type = OrdType::Market;
  std::optional<double> Price;
  std::optional<double> StopPx;
  TimeInForce TIF = TimeInForce::Day;
};

// Each checks the request (ClOrdID and account already chosen) and gives the fields, or the
// reason for refusing it. `transactTime` is in the SendingTime form.
//
// A NewOrderSingle's in two steps, so that the order's own terms are checked and made once,
// before its ClOrdID is drawn: the fields after the ClOrdID (which comes first), and then the
// ClOrdID (checked) put in front of them.
Result<std::string> newOrderSingleTerms(const NewOrder& order, std::string_view account,
                                        std::string_view transactTime);
Result<std::string> newOrderSingleFields(std::string_view clOrdID, std::string_view terms);
Result<std::string> orderCancelFields(const OrderIdentity& order, std::string_view origClOrdID,
                                      std::string_view clOrdID, std::string_view transactTime);
// `order` is the order as the replace leaves it.
Result<std::string> orderReplaceFields(const OrderIdentity& order, std::string_view origClOrdID,
                                       std::string_view clOrdID, std::string_view transactTime);
Result<std::string> orderStatusFields(const OrderIdentity& order, std::string_view clOrdID);
Result<std::string> positionRequestFields(std::string_view posReqID, std::string_view account,
                                          std::string_view symbol, std::string_view businessDate,
                                          std::string_view transactTime);
Result<std::string> tradeCaptureRequestFields(std::string_view tradeRequestID,
                                              std::string_view symbol);

// The FIX codes as the log shows them: "buy", "market", ...
std::string_view sideWord(Side side);
std::string_view ordTypeWord(OrdType type);

}  // namespace fix
