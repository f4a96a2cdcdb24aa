// Order-entry fields and their checks.
#include "orders/order_requests.hpp"

#include <fmt/format.h>

#include "wire/field_text.hpp"
#include "wire/message.hpp"

namespace fix {

namespace {

// The value is copied without a look at what is in it: an SOH inside would end the field early,
// and the rest would read as a field of its own.
void addField(std::string& out, std::string_view tag, std::string_view value) {
  out.append(tag).push_back('=');
  out.append(value).push_back(SOH);
}

// A one-character FIX code from its enumeration.
template <typename Code>
void addCode(std::string& out, std::string_view tag, Code code) {
  out.append(tag).push_back('=');
  // The cast relies on each enumerator having its FIX character as its value. A value that no
  // enumerator names would go out as whatever character it happens to be, which is why the
  // known... checks below come before a code is written.
  out.push_back(static_cast<char>(code));
  out.push_back(SOH);
}

// An enum variable can hold a number that none of its enumerators has, after a cast for instance,
// so the side is compared with the two this gateway sends.
bool knownSide(Side side) {
  return side == Side::Buy || side == Side::Sell;
}

// These four are the types that checkPrices and ordTypeWord have rules and words for. A type added
// here needs its place in both, or checkPrices will take it for one without prices.
bool knownOrdType(OrdType type) {
  return type == OrdType::Market || type == OrdType::Limit || type == OrdType::Stop ||
         type == OrdType::StopLimit;
}

bool knownTimeInForce(TimeInForce tif) {
  return tif == TimeInForce::Day || tif == TimeInForce::GoodTillCancel ||
         tif == TimeInForce::ImmediateOrCancel || tif == TimeInForce::FillOrKill;
}

// A positive amount (quantity or price) as FIX carries it, or why it cannot be sent.
Result<std::string> positiveAmount(std::string_view what, double value) {
  std::optional<std::string> text = formatDecimal(value);
  // Three ways to fail: the number has no decimal text, it is not above zero, or it is above zero
  // but so small that its text comes out as "0". Writing !(value > 0) instead of value <= 0 also
  // refuses NaN, for which every such comparison is false.
  if (!text || !(value > 0) || *text == "0")
    return Error::format(ErrorCode::kConfiguration, "invalid {}: {} (a positive number is needed)",
                         what, value);
  return std::move(*text);
}

// The type's prices: a limit price for limit and stop-limit orders, a stop price for stop and
// stop-limit orders, and none that the type would not use (a price the counterparty ignores
// is a misunderstanding about what was sent).
Error checkPrices(OrdType type, const std::optional<double>& price,
                  const std::optional<double>& stopPx) {
  // Each flag says both that a price must be there and, when false, that it must not. StopLimit
  // sets both, Market neither, so a market order with a price stops at the second test below and a
  // stop-limit order without a stop price at the third.
  const bool wantsPrice = type == OrdType::Limit || type == OrdType::StopLimit;
  const bool wantsStop = type == OrdType::Stop || type == OrdType::StopLimit;
  if (wantsPrice && !price)
    return Error::format(ErrorCode::kConfiguration, "a {} order needs a price", ordTypeWord(type));
  if (!wantsPrice && price)
    return Error::format(ErrorCode::kConfiguration, "a {} order takes no price", ordTypeWord(type));
  if (wantsStop && !stopPx)
    return Error::format(ErrorCode::kConfiguration, "a {} order needs a stop price",
                         ordTypeWord(type));
  if (!wantsStop && stopPx)
    return Error::format(ErrorCode::kConfiguration, "a {} order takes no stop price",
                         ordTypeWord(type));
  return {};
}

// 44 and 99 when the type has them; every amount checked.
Error addPrices(std::string& out, OrdType type, const std::optional<double>& price,
                const std::optional<double>& stopPx) {
  // This has to come first: once it has passed, a price is present exactly when the type uses it,
  // so the steps below need only look at the optionals and not at the type.
  if (Error e = checkPrices(type, price, stopPx)) return e;
  if (price) {
    Result<std::string> text = positiveAmount("price", *price);
    // By now the caller's string already holds earlier fields. That does no harm because the
    // callers return the error and drop the string.
    if (text.err) return text.err;
    addField(out, "44", *text.value);
  }
  if (stopPx) {
    Result<std::string> text = positiveAmount("stop price", *stopPx);
    if (text.err) return text.err;
    addField(out, "99", *text.value);
  }
  return {};
}

Error checkKinds(Side side, OrdType type, TimeInForce tif) {
  if (!knownSide(side))
    return Error::format(ErrorCode::kConfiguration, "invalid side: code {}", int(side));
  if (!knownOrdType(type))
    return Error::format(ErrorCode::kConfiguration, "invalid order type: code {}", int(type));
  if (!knownTimeInForce(tif))
    return Error::format(ErrorCode::kConfiguration, "invalid time in force: code {}", int(tif));
  return {};
}

// The caller's ID of a request, when one is given: checked with the rest of the request.
Error checkGivenID(std::string_view what, std::string_view id) {
  // Empty passes here since the ID may still have to be drawn; withID checks the one finally used.
  if (id.empty()) return {};
  return checkFieldText(what, id, true);
}

// The checks of what names the order in a cancel, replace or status request, after its 41 and
// 11: 37, 1 and 55.
Error checkReference(const OrderIdentity& order) {
  // The last argument says whether the text is required. OrderID and account may be empty, and
  // their fields are then left out, while 55 is written in every case and so needs a symbol.
  if (Error e = checkFieldText("OrderID", order.OrderID, false)) return e;
  if (Error e = checkFieldText("account", order.Account, false)) return e;
  return checkFieldText("symbol", order.Symbol, true);
}

// What an order says of itself after the fields that name it: 1 (when known), 55, 54, 60, 38
// and, for a new order or a replace, 40, the prices its type needs and 59.
Error addOrderTerms(std::string& out, const OrderIdentity& order, std::string_view transactTime,
                    bool withType) {
  // A cancel carries neither 40 nor 59, so only its side is checked; an odd type or time in force
  // in the stored order does not stop it.
  if (withType) {
    if (Error e = checkKinds(order.side, order.Type, order.TIF)) return e;
  } else if (!knownSide(order.side)) {
    return Error::format(ErrorCode::kConfiguration, "invalid side: code {}", int(order.side));
  }
  // The quantity is turned into text before the first field is appended, so a bad one is refused
  // with nothing written.
  Result<std::string> qty = positiveAmount("quantity", order.OrderQty);
  if (qty.err) return qty.err;
  if (!order.Account.empty()) addField(out, "1", order.Account);
  addField(out, "55", order.Symbol);
  addCode(out, "54", order.side);
  addField(out, "60", transactTime);
  addField(out, "38", *qty.value);
  // A cancel ends here: for a buy of 100 without an account it has 55, 54=1, 60 and 38=100, and no
  // type, prices or time in force.
  if (!withType) return {};
  addCode(out, "40", order.Type);
  if (Error e = addPrices(out, order.Type, order.Price, order.StopPx)) return e;
  addCode(out, "59", order.TIF);
  return {};
}

// A program's body fields behind the request's own; its header fields (extraHeaderFields) go
// ahead of them.
void addBodyFields(std::string& out, const FieldMap& extra) {
  extra.appendPart(out, FieldMap::Part::kBody);
}

// A cancel or a replace: 41 and the ClOrdID ahead, then 37 (when known) and the order's terms.
Result<RequestFields> changeRequest(const OrderIdentity& order, std::string_view origClOrdID,
                                    std::string_view clOrdID, std::string_view transactTime,
                                    const FieldMap& extra, const ApplVersion& version,
                                    bool withType) {
  if (Error e = checkFieldText("OrigClOrdID", origClOrdID, true)) return e;
  if (Error e = checkGivenID("ClOrdID", clOrdID)) return e;
  if (Error e = checkReference(order)) return e;
  // The program's header fields start the string because FIX wants header fields before those of
  // the body, and 41 is already body.
  std::string ahead = extraHeaderFields(extra, version);
  addField(ahead, "41", origClOrdID);
  std::string behind;
  behind.reserve(160);
  if (!order.OrderID.empty()) addField(behind, "37", order.OrderID);
  // On an error both half-built strings go away with this call, so the caller never sees part of a
  // request.
  if (Error e = addOrderTerms(behind, order, transactTime, withType)) return e;
  addBodyFields(behind, extra);
  // RequestFields keeps the name and tag as views, not copies. String literals live as long as the
  // program; a temporary string passed here would leave the views dangling.
  return RequestFields("ClOrdID", "11", std::move(ahead), std::move(behind));
}

}  // namespace

// Works on copies and leaves the object unchanged, so it can be called again with another ID. The
// check is repeated for an ID given by the caller, but for one the gateway made it is the first.
Result<std::string> RequestFields::withID(std::string_view id) const {
  if (Error e = checkFieldText(idName_, id, true)) return e;
  std::string out;
  // The 2 is for the '=' and the SOH around the ID: tag 11 with a 10-character ID adds 2 + 10 + 2
  // = 14 bytes between the two parts.
  out.reserve(ahead_.size() + idTag_.size() + id.size() + 2 + behind_.size());
  out += ahead_;
  addField(out, idTag_, id);
  out += behind_;
  return out;
}

// OrderID stays empty, as the counterparty has not named the order yet. While it is empty, a
// cancel or replace built from this identity goes out without 37.
OrderIdentity newOrderIdentity(const NewOrder& order, std::string_view account) {
  OrderIdentity identity;
  identity.Account = account;
  identity.Symbol = order.Symbol;
  identity.side = order.side;
  identity.OrderQty = order.OrderQty;
  identity.Type = order.Type;
  identity.Price = order.Price;
  identity.StopPx = order.StopPx;
  identity.TIF = order.TIF;
  return identity;
}

Result<RequestFields> newOrderSingleRequest(const OrderIdentity& order, std::string_view clOrdID,
                                            std::string_view transactTime, const FieldMap& extra,
                                            const ApplVersion& version) {
  if (Error e = checkGivenID("ClOrdID", clOrdID)) return e;
  if (Error e = checkFieldText("account", order.Account, false)) return e;
  if (Error e = checkFieldText("symbol", order.Symbol, true)) return e;
  std::string behind;
  behind.reserve(144);
  // With the type included, this also checks side, type, time in force, quantity and prices, so
  // those need no checks of their own above.
  if (Error e = addOrderTerms(behind, order, transactTime, true)) return e;
  addBodyFields(behind, extra);
  return RequestFields("ClOrdID", "11", extraHeaderFields(extra, version), std::move(behind));
}

Result<RequestFields> orderCancelRequest(const OrderIdentity& order, std::string_view origClOrdID,
                                         std::string_view clOrdID, std::string_view transactTime,
                                         const FieldMap& extra, const ApplVersion& version) {
  // False leaves type, prices and time in force both unchecked and unsent.
  return changeRequest(order, origClOrdID, clOrdID, transactTime, extra, version, false);
}

Result<RequestFields> orderReplaceRequest(const OrderIdentity& order, std::string_view origClOrdID,
                                          std::string_view clOrdID, std::string_view transactTime,
                                          const FieldMap& extra, const ApplVersion& version) {
  // True has the replace state the whole order again, so its prices must fit its type just as for
  // a new order.
  return changeRequest(order, origClOrdID, clOrdID, transactTime, extra, version, true);
}

Result<RequestFields> positionRequest(std::string_view posReqID, std::string_view account,
                                      std::string_view symbol, std::string_view businessDate,
                                      std::string_view transactTime, const FieldMap& extra,
                                      const ApplVersion& version) {
  if (Error e = checkGivenID("PosReqID", posReqID)) return e;
  // A position request is always for an account: the counterparty keeps positions by account.
  if (Error e = checkFieldText("account", account, true)) return e;
  // The symbol is optional here, and 55 is left out below when it is empty instead of being sent
  // without a value.
  if (Error e = checkFieldText("symbol", symbol, false)) return e;
  std::string behind;
  behind.reserve(120);
  addField(behind, "724", "0");  // positions
  addField(behind, "1", account);
  addField(behind, "581", "1");  // the account carries the customer's side
  addField(behind, "715", businessDate);
  addField(behind, "60", transactTime);
  if (!symbol.empty()) addField(behind, "55", symbol);
  addBodyFields(behind, extra);
  return RequestFields("PosReqID", "710", extraHeaderFields(extra, version), std::move(behind));
}

Result<RequestFields> tradeCaptureRequest(std::string_view tradeRequestID, std::string_view symbol,
                                          const FieldMap& extra, const ApplVersion& version) {
  if (Error e = checkGivenID("TradeRequestID", tradeRequestID)) return e;
  if (Error e = checkFieldText("symbol", symbol, false)) return e;
  std::string behind;
  addField(behind, "569", "0");  // all trades
  if (!symbol.empty()) addField(behind, "55", symbol);
  addBodyFields(behind, extra);
  return RequestFields("TradeRequestID", "568", extraHeaderFields(extra, version),
                       std::move(behind));
}

// The result is the finished text and not a RequestFields, since the ClOrdID is one the order
// already has and must be given. Quantity, type and prices are not checked because none of them is
// sent.
Result<std::string> orderStatusFields(const OrderIdentity& order, std::string_view clOrdID,
                                      const FieldMap& extra, const ApplVersion& version) {
  if (Error e = checkFieldText("ClOrdID", clOrdID, true)) return e;
  if (Error e = checkReference(order)) return e;
  if (!knownSide(order.side))
    return Error::format(ErrorCode::kConfiguration, "invalid side: code {}", int(order.side));
  std::string out = extraHeaderFields(extra, version);
  addField(out, "11", clOrdID);
  if (!order.OrderID.empty()) addField(out, "37", order.OrderID);
  addField(out, "55", order.Symbol);
  addCode(out, "54", order.side);
  addBodyFields(out, extra);
  return out;
}

// The switch has no default, so a compiler can warn when a new enumerator has no word. A value
// outside the enumeration falls through to "?".
std::string_view sideWord(Side side) {
  switch (side) {
    case Side::Buy:
      return "buy";
    case Side::Sell:
      return "sell";
  }
  return "?";
}

// The words also go into the errors of checkPrices, as in "a stop-limit order needs a stop price".
// They are views of literals and stay valid after the call.
std::string_view ordTypeWord(OrdType type) {
  switch (type) {
    case OrdType::Market:
      return "market";
    case OrdType::Limit:
      return "limit";
    case OrdType::Stop:
      return "stop";
    case OrdType::StopLimit:
      return "stop-limit";
  }
  return "?";
}

}  // namespace fix
