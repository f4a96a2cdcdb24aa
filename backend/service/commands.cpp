/*
 * Turns JSON requests from the bus into gateway calls and the results into JSON replies. onMessage
 * takes the verb from the subject and hands the request to answer, which returns a remembered
 * reply or calls runCommand and keeps a successful one. runCommand fills the gateway's structure
 * for the verb through small field readers, whose BadRequest becomes an error reply. One mutex
 * covers the lookup, the gateway call and the store, so a copy of a request that arrives meanwhile
 * waits for the first one's outcome.
 */
#include "commands.hpp"

#include <charconv>

#include "log.hpp"
#include "subject.hpp"

namespace fix::service {

namespace {

using Json = nlohmann::json;

// Thrown while fields are read, which is before the gateway is called, so a request refused this
// way has sent nothing.
struct BadRequest {
  std::string message;
};

// A missing key and a null both read as empty text, so callers cannot tell them apart. A value of
// another type, such as 5, is refused rather than converted.
std::string text(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) throw BadRequest{std::string(key) + ": expected a string"};
  return it->get<std::string>();
}

// A number given as a JSON number or as decimal text ("2650.40").
std::optional<double> number(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    const std::string s = it->get<std::string>();
    double v = 0;
    // The whole text has to be a number: "2650.40" gives 2650.4, while "10x" stops at the x, fails
    // the end check and falls through to the throw. from_chars ignores the locale, so the decimal
    // sign is a point on every machine.
    const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
    if (res.ec == std::errc() && res.ptr == s.data() + s.size()) return v;
  }
  throw BadRequest{std::string(key) + ": expected a number"};
}

// Matches a listed name exactly, or a single character equal to the enum value cast to char.
// Absent text gives nullopt, which leaves any default to the caller; an unknown value throws, so a
// typing error is never replaced by a default.
template <typename E>
std::optional<E> choice(const Json& j, const char* key,
                        std::initializer_list<std::pair<const char*, E>> names) {
  const std::string v = text(j, key);
  if (v.empty()) return std::nullopt;
  for (const auto& [name, value] : names)
    if (v == name || (v.size() == 1 && v[0] == static_cast<char>(value))) return value;
  throw BadRequest{std::string(key) + ": unknown value " + v};
}

std::optional<Side> sideOf(const Json& j) {
  return choice<Side>(j, "side", {{"buy", Side::Buy}, {"sell", Side::Sell}});
}
std::optional<OrdType> typeOf(const Json& j) {
  return choice<OrdType>(j, "type",
                         {{"market", OrdType::Market},
                          {"limit", OrdType::Limit},
                          {"stop", OrdType::Stop},
                          {"stoplimit", OrdType::StopLimit}});
}
std::optional<TimeInForce> tifOf(const Json& j) {
  return choice<TimeInForce>(j, "tif",
                             {{"day", TimeInForce::Day},
                              {"gtc", TimeInForce::GoodTillCancel},
                              {"ioc", TimeInForce::ImmediateOrCancel},
                              {"fok", TimeInForce::FillOrKill}});
}

// The replace handler matters because dump throws on invalid UTF-8 by default, and a message may
// repeat a verb taken straight from the subject. ordered_json keeps "ok" first in the text.
CommandAnswer failed(std::string_view code, std::string_view message) {
  return {
      false,
      nlohmann::ordered_json{{"ok", false}, {"error", {{"code", code}, {"message", message}}}}.dump(
          -1, ' ', false, Json::error_handler_t::replace)};
}
CommandAnswer answerOf(const Result<std::string>& r, const char* key) {
  if (r.err) return failed(toString(r.err.code()), r.err.message());
  return {true, nlohmann::ordered_json{{"ok", true}, {key, *r.value}}.dump(
                    -1, ' ', false, Json::error_handler_t::replace)};
}

}  // namespace

CommandAnswer runCommand(FIXGateway& gw, const std::string& session, std::string_view verb,
                         std::string_view request) {
  // The last argument turns exceptions off: malformed text gives a discarded value, tested on the
  // next line, instead of a throw.
  Json j = Json::parse(request.begin(), request.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return failed("bad_request", "expected a JSON object");
  try {
    if (verb == "order") {
      NewOrder o;
      o.ClOrdID = text(j, "clOrdID");
      o.Account = text(j, "account");
      o.Symbol = text(j, "symbol");
      o.side = sideOf(j).value_or(Side::Buy);
      o.OrderQty = number(j, "qty").value_or(0);
      o.Type = typeOf(j).value_or(OrdType::Market);
      o.Price = number(j, "price");
      o.StopPx = number(j, "stopPx");
      o.TIF = tifOf(j).value_or(TimeInForce::Day);
      return answerOf(gw.SendOrder(session, o), "clOrdID");
    }
    if (verb == "cancel") {
      OrderCancel c;
      c.OrigClOrdID = text(j, "origClOrdID");
      c.ClOrdID = text(j, "clOrdID");
      c.Symbol = text(j, "symbol");
      c.side = sideOf(j);
      c.OrderQty = number(j, "qty");
      c.Account = text(j, "account");
      return answerOf(gw.CancelOrder(session, c), "clOrdID");
    }
    if (verb == "replace") {
      OrderReplace r;
      r.OrigClOrdID = text(j, "origClOrdID");
      r.ClOrdID = text(j, "clOrdID");
      // Unlike in a new order, nothing is defaulted here: an absent qty, price, stopPx, tif, side
      // or type reaches the gateway as nullopt, distinct from any value given.
      r.OrderQty = number(j, "qty");
      r.Price = number(j, "price");
      r.StopPx = number(j, "stopPx");
      r.TIF = tifOf(j);
      r.Symbol = text(j, "symbol");
      r.side = sideOf(j);
      r.Type = typeOf(j);
      r.Account = text(j, "account");
      return answerOf(gw.ReplaceOrder(session, r), "clOrdID");
    }
    if (verb == "status") {
      OrderStatusQuery q;
      q.ClOrdID = text(j, "clOrdID");
      q.Symbol = text(j, "symbol");
      q.side = sideOf(j);
      return answerOf(gw.RequestOrderStatus(session, q), "clOrdID");
    }
    if (verb == "positions") {
      PositionQuery q;
      q.PosReqID = text(j, "posReqID");
      q.Account = text(j, "account");
      q.Symbol = text(j, "symbol");
      return answerOf(gw.RequestPositions(session, q), "posReqID");
    }
    if (verb == "trades") {
      TradeQuery q;
      q.TradeRequestID = text(j, "tradeRequestID");
      q.Symbol = text(j, "symbol");
      return answerOf(gw.RequestTradeCaptureReports(session, q), "tradeRequestID");
    }
    if (verb == "subscribe")
      return answerOf(gw.SubscribeMarketData(session, text(j, "symbol")), "mdReqID");
  } catch (const BadRequest& bad) {
    return failed("bad_request", bad.message);
  }
  return failed("bad_request", "unknown command: " + std::string(verb));
}

// The pointer leads into the map and holds only until that entry is forgotten, so copy the answer
// before the next remember.
const std::string* AnswerCache::find(const std::string& key) const {
  auto it = answers_.find(key);
  return it == answers_.end() ? nullptr : &it->second;
}

void AnswerCache::remember(const std::string& key, std::string answer) {
  // A key already present keeps its first answer and its place, so order_ lists each key once and
  // stays in step with answers_.
  if (answers_.emplace(key, std::move(answer)).second) order_.push_back(key);
  // Age counts from the first store; a find does not renew it. With a capacity of 2, storing a, b
  // and c forgets a. The map entry goes first, because pop_front destroys the key it is erased by.
  while (order_.size() > capacity_) {
    answers_.erase(order_.front());
    order_.pop_front();
  }
}

CommandServer::~CommandServer() {
  stop();
}

std::string CommandServer::answer(const std::string& session, std::string_view verb,
                                  std::string_view request) {
  // The ClOrdID of an order, cancel or replace makes it a request to be done once.
  std::string key;
  // The verb is part of the key, so an order and a cancel that both name A1 are kept apart as
  // "order:A1" and "cancel:A1". With malformed JSON or no usable clOrdID the key stays empty, the
  // cache is passed by, and runCommand words any error.
  if (verb == "order" || verb == "cancel" || verb == "replace") {
    Json j = Json::parse(request.begin(), request.end(), nullptr, false);
    if (j.is_object() && j.contains("clOrdID") && j["clOrdID"].is_string() &&
        !j["clOrdID"].get<std::string>().empty())
      key = std::string(verb) + ":" + j["clOrdID"].get<std::string>();
  }
  // Held through the gateway call: released earlier, it would let a retry miss the cache while the
  // first request is still being sent. Commands of all sessions therefore run one at a time here.
  std::lock_guard lock(mu_);
  AnswerCache& cache = answers_.try_emplace(session, remembered_).first->second;
  if (!key.empty()) {
    if (const std::string* first = cache.find(key)) return *first;
  }
  CommandAnswer a = runCommand(gateway_, session, verb, request);
  // Only what was sent is remembered: a refused request sent nothing and may be tried again.
  if (!key.empty() && a.ok) cache.remember(key, a.json);
  return a.json;
}

// Runs on a thread of the NATS library. The callback owns msg, so each way out has to destroy it.
void CommandServer::onMessage(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
  auto* s = static_cast<Subscription*>(closure);
  if (s->server->holds_ && !s->server->holds_(s->session)) {
    natsMsg_Destroy(msg);
    return;
  }
  const std::string_view subject = natsMsg_GetSubject(msg);
  // The subscription ends in `.cmd.*`, so the verb is what follows the last dot: `order` in
  // `p.s.cmd.order`. Both views point into msg, which therefore is destroyed last.
  const std::string_view verb = subject.substr(subject.rfind('.') + 1);
  const std::string a = s->server->answer(
      s->session, verb,
      std::string_view(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg))));
  // A message published without a reply subject is still carried out; only the answer is left
  // unsent.
  if (const char* reply = natsMsg_GetReply(msg); reply != nullptr && *reply != '\0')
    natsConnection_Publish(nc, reply, a.data(), static_cast<int>(a.size()));
  natsMsg_Destroy(msg);
}

Error CommandServer::start(natsConnection* nc, const std::vector<std::string>& sessionIDs) {
  for (const std::string& id : sessionIDs) {
    auto s = std::make_unique<Subscription>();
    s->server = this;
    s->session = id;
    const std::string subject = prefix_ + "." + subjectToken(id) + ".cmd.*";
    // The library keeps the raw pointer s.get() for the callbacks. The object is on the heap, so
    // it stays in place when subs_ grows, and its server and session are set before a message can
    // arrive. After a failure, subscriptions made earlier remain until stop.
    if (natsStatus st = natsConnection_Subscribe(&s->sub, nc, subject.c_str(), onMessage, s.get());
        st != NATS_OK)
      return Error::format(ErrorCode::kIO, "cannot subscribe to {}: {}", subject,
                           natsStatus_GetText(st));
    subs_.push_back(std::move(s));
  }
  return {};
}

void CommandServer::stop() {
  for (auto& s : subs_) {
    // Waits for a callback in progress, so that none runs on a gateway that is going away.
    if (natsSubscription_Drain(s->sub) == NATS_OK) {
      // Draining lets messages already queued be handled first; the wait for that is bounded at
      // 2000 ms per subscription.
      natsSubscription_WaitForDrainCompletion(s->sub, 2000);
    } else {
      natsSubscription_Unsubscribe(s->sub);
    }
    natsSubscription_Destroy(s->sub);
  }
  // Frees the objects the callbacks point to, so it has to come after the loop. With the list
  // empty, a second stop, such as the destructor's, does nothing.
  subs_.clear();
}

}  // namespace fix::service
