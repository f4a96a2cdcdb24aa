// Order-entry fields and their checks.
#include "orders/order_requests.hpp"

#include <cmath>

#include <fmt/format.h>

#include "wire/message.hpp"

namespace fix {

namespace {

constexpr size_t kMaxTextLength = 64;

void addField(std::string& out, std::string_view tag, std::string_view value) {
  out.append(tag).push_back('=');
  out.append(value).push_back(SOH);
}

// A one-character FIX code from its enumeration.
template <typename Code>
void addCode(std::string& out, std::string_view tag, Code code) {
  out.append(tag).push_back('=');
  out.push_back(static_cast<char>(code));
  out.push_back(SOH);
}

bool knownSide(Side side) {
  return side == Side::Buy || side == Side::Sell;
}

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
  if (Error e = checkPrices(type, price, stopPx)) return e;
  if (price) {
    Result<std::string> text = positiveAmount("price", *price);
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

// The fields that name an order in a cancel, replace or status request: 41 (when given), 11,
// 37 (when known), 1 (when known).
Error addReference(std::string& out, const OrderIdentity& order, std::string_view origClOrdID,
                   std::string_view clOrdID) {
  if (!origClOrdID.empty() || clOrdID.empty()) {
    if (Error e = checkFieldText("OrigClOrdID", origClOrdID, true)) return e;
  }
  if (Error e = checkFieldText("ClOrdID", clOrdID, true)) return e;
  if (Error e = checkFieldText("OrderID", order.OrderID, false)) return e;
  if (Error e = checkFieldText("account", order.Account, false)) return e;
  if (Error e = checkFieldText("symbol", order.Symbol, true)) return e;
  if (!origClOrdID.empty()) addField(out, "41", origClOrdID);
  addField(out, "11", clOrdID);
  if (!order.OrderID.empty()) addField(out, "37", order.OrderID);
  return {};
}

}  // namespace

std::optional<std::string> formatDecimal(double value) {
  if (!std::isfinite(value) || std::fabs(value) >= 1e12) return std::nullopt;
  std::string text = fmt::format("{:.8f}", value);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  if (text == "-0") text.erase(0, 1);
  return text;
}

Error checkFieldText(std::string_view what, std::string_view value, bool required) {
  if (value.empty()) {
    if (required) return Error::format(ErrorCode::kConfiguration, "{} is empty", what);
    return {};
  }
  if (value.size() > kMaxTextLength)
    return Error::format(ErrorCode::kConfiguration, "{} is longer than {} characters", what,
                         kMaxTextLength);
  for (char c : value) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f')
      return Error::format(ErrorCode::kConfiguration, "invalid {}: contains a control character",
                           what);
  }
  return {};
}

namespace {

// What an order says of itself after the fields that name it: 1 (when known), 55, 54, 60, 38
// and, for a new order or a replace, 40, the prices its type needs and 59.
Error addOrderTerms(std::string& out, const OrderIdentity& order, std::string_view transactTime,
                    bool withType) {
  if (withType) {
    if (Error e = checkKinds(order.side, order.Type, order.TIF)) return e;
  } else if (!knownSide(order.side)) {
    return Error::format(ErrorCode::kConfiguration, "invalid side: code {}", int(order.side));
  }
  Result<std::string> qty = positiveAmount("quantity", order.OrderQty);
  if (qty.err) return qty.err;
  if (!order.Account.empty()) addField(out, "1", order.Account);
  addField(out, "55", order.Symbol);
  addCode(out, "54", order.side);
  addField(out, "60", transactTime);
  addField(out, "38", *qty.value);
  if (!withType) return {};
  addCode(out, "40", order.Type);
  if (Error e = addPrices(out, order.Type, order.Price, order.StopPx)) return e;
  addCode(out, "59", order.TIF);
  return {};
}

}  // namespace

Result<std::string> newOrderSingleTerms(const NewOrder& order, std::string_view account,
                                        std::string_view transactTime) {
  if (Error e = checkFieldText("account", account, false)) return e;
  if (Error e = checkFieldText("symbol", order.Symbol, true)) return e;
  OrderIdentity terms;
  terms.Account = account;
  terms.Symbol = order.Symbol;
  terms.side = order.side;
  terms.OrderQty = order.OrderQty;
  terms.Type = order.Type;
  terms.Price = order.Price;
  terms.StopPx = order.StopPx;
  terms.TIF = order.TIF;
  std::string out;
  out.reserve(144);
  if (Error e = addOrderTerms(out, terms, transactTime, true)) return e;
  return out;
}

Result<std::string> newOrderSingleFields(std::string_view clOrdID, std::string_view terms) {
  if (Error e = checkFieldText("ClOrdID", clOrdID, true)) return e;
  std::string out;
  out.reserve(4 + clOrdID.size() + terms.size());
  addField(out, "11", clOrdID);
  out += terms;
  return out;
}

Result<std::string> orderCancelFields(const OrderIdentity& order, std::string_view origClOrdID,
                                      std::string_view clOrdID, std::string_view transactTime) {
  std::string out;
  out.reserve(160);
  if (Error e = addReference(out, order, origClOrdID, clOrdID)) return e;
  if (Error e = addOrderTerms(out, order, transactTime, false)) return e;
  return out;
}

Result<std::string> orderReplaceFields(const OrderIdentity& order, std::string_view origClOrdID,
                                       std::string_view clOrdID, std::string_view transactTime) {
  std::string out;
  out.reserve(200);
  if (Error e = addReference(out, order, origClOrdID, clOrdID)) return e;
  if (Error e = addOrderTerms(out, order, transactTime, true)) return e;
  return out;
}

Result<std::string> orderStatusFields(const OrderIdentity& order, std::string_view clOrdID) {
  std::string out;
  out.reserve(100);
  if (Error e = addReference(out, order, {}, clOrdID)) return e;
  if (!knownSide(order.side))
    return Error::format(ErrorCode::kConfiguration, "invalid side: code {}", int(order.side));
  addField(out, "55", order.Symbol);
  addCode(out, "54", order.side);
  return out;
}

Result<std::string> positionRequestFields(std::string_view posReqID, std::string_view account,
                                          std::string_view symbol, std::string_view businessDate,
                                          std::string_view transactTime) {
  if (Error e = checkFieldText("PosReqID", posReqID, true)) return e;
  // A position request is always for an account: the counterparty keeps positions by account.
  if (Error e = checkFieldText("account", account, true)) return e;
  if (Error e = checkFieldText("symbol", symbol, false)) return e;
  std::string out;
  out.reserve(120);
  addField(out, "710", posReqID);
  addField(out, "724", "0");  // positions
  addField(out, "1", account);
  addField(out, "581", "1");  // the account carries the customer's side
  addField(out, "715", businessDate);
  addField(out, "60", transactTime);
  if (!symbol.empty()) addField(out, "55", symbol);
  return out;
}

Result<std::string> tradeCaptureRequestFields(std::string_view tradeRequestID,
                                              std::string_view symbol) {
  if (Error e = checkFieldText("TradeRequestID", tradeRequestID, true)) return e;
  if (Error e = checkFieldText("symbol", symbol, false)) return e;
  std::string out;
  out.reserve(80);
  addField(out, "568", tradeRequestID);
  addField(out, "569", "0");  // all trades
  if (!symbol.empty()) addField(out, "55", symbol);
  return out;
}

std::string_view sideWord(Side side) {
  switch (side) {
    case Side::Buy:
      return "buy";
    case Side::Sell:
      return "sell";
  }
  return "?";
}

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
