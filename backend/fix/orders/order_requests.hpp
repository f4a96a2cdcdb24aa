// The order-entry requests' own fields (after the standard header), each built once from values
// that have passed their checks: a value that could end a field early, or a number FIX cannot
// carry, is refused here, before any sequence number or ID is taken.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fixgw/error.hpp"
#include "fixgw/message.hpp"
#include "fixgw/orders.hpp"
#include "wire/program_fields.hpp"

namespace fix {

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

// The order a NewOrderSingle places, with the account it goes out with.
OrderIdentity newOrderIdentity(const NewOrder& order, std::string_view account);

// A request checked in full and built but for the ID it goes out under (its ClOrdID, PosReqID
// or TradeRequestID), which is drawn only once nothing else can refuse the request: the fields
// ahead of the ID, a program's header fields first, and those behind it, a program's body fields
// last.
class RequestFields {
 public:
  // `idName` names the ID in an error, `idTag` is its field's tag.
  RequestFields(std::string_view idName, std::string_view idTag, std::string ahead,
                std::string behind)
      : idName_(idName), idTag_(idTag), ahead_(std::move(ahead)), behind_(std::move(behind)) {}
  // The request's fields with `id` in its place; refused when `id` is no text a field can carry.
  Result<std::string> withID(std::string_view id) const;

 private:
  std::string_view idName_;
  std::string_view idTag_;
  std::string ahead_;
  std::string behind_;
};

// Each checks a request and builds its fields, or gives the reason for refusing it. The ID
// given is the caller's, checked with the rest; empty when the gateway makes one. The extra
// fields have passed checkExtraFields, and go on the wire as `version` has them (see
// program_fields.hpp). `transactTime` is in the SendingTime form.
Result<RequestFields> newOrderSingleRequest(const OrderIdentity& order, std::string_view clOrdID,
                                            std::string_view transactTime, const FieldMap& extra,
                                            const ApplVersion& version);
Result<RequestFields> orderCancelRequest(const OrderIdentity& order, std::string_view origClOrdID,
                                         std::string_view clOrdID, std::string_view transactTime,
                                         const FieldMap& extra, const ApplVersion& version);
// `order` is the order as the replace leaves it.
Result<RequestFields> orderReplaceRequest(const OrderIdentity& order, std::string_view origClOrdID,
                                          std::string_view clOrdID, std::string_view transactTime,
                                          const FieldMap& extra, const ApplVersion& version);
Result<RequestFields> positionRequest(std::string_view posReqID, std::string_view account,
                                      std::string_view symbol, std::string_view businessDate,
                                      std::string_view transactTime, const FieldMap& extra,
                                      const ApplVersion& version);
Result<RequestFields> tradeCaptureRequest(std::string_view tradeRequestID, std::string_view symbol,
                                          const FieldMap& extra, const ApplVersion& version);
// An OrderStatusRequest names the order by its own ClOrdID and draws no ID: its whole fields.
Result<std::string> orderStatusFields(const OrderIdentity& order, std::string_view clOrdID,
                                      const FieldMap& extra, const ApplVersion& version);

// The FIX codes as the log shows them: "buy", "market", ...
std::string_view sideWord(Side side);
std::string_view ordTypeWord(OrdType type);

}  // namespace fix
