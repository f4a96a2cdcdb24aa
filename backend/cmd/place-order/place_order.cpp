#include "place_order.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "wire/peer_text.hpp"

namespace place_order {

namespace {

using Clock = std::chrono::steady_clock;

// How often at most a wait looks at the session's status and at the interruption flag: the
// callbacks announce records and the logon, but not a failed connect.
constexpr auto kLookInterval = 50ms;

// ExecType 150=5 as the gateway hands it on (it has no word of its own).
constexpr std::string_view kExecTypeReplaced = "5";

using Record = std::variant<fix::ExecutionReport, fix::OrderCancelReject, fix::Position,
                            fix::SessionReject, fix::BusinessMessageReject>;

// What the gateway's callbacks bring, for the run's one thread to take in order. The callbacks
// only queue: printing and deciding happen on the run's thread, so a callback never holds the
// session's reader up.
class Inbox final : public fix::EventHandler {
 public:
  explicit Inbox(std::string sessionID) : sessionID_(std::move(sessionID)) {}

  void onLogon(const std::string& sessionID) override {
    if (sessionID != sessionID_) return;
    std::lock_guard lock(mu_);
    loggedOn_ = true;
    cv_.notify_all();
  }
  void onLogout(const std::string& sessionID, const std::string& reason) override {
    if (sessionID != sessionID_) return;
    std::lock_guard lock(mu_);
    logoutReason_ = reason;
    cv_.notify_all();
  }
  void onExecutionReport(const fix::ExecutionReport& r) override { put(r.SessionID, r); }
  void onOrderCancelReject(const fix::OrderCancelReject& r) override { put(r.SessionID, r); }
  void onPosition(const fix::Position& p) override { put(p.SessionID, p); }
  void onSessionReject(const fix::SessionReject& r) override { put(r.SessionID, r); }
  void onBusinessMessageReject(const fix::BusinessMessageReject& r) override {
    put(r.SessionID, r);
  }

  bool loggedOn() const {
    std::lock_guard lock(mu_);
    return loggedOn_;
  }
  std::optional<std::string> logoutReason() const {
    std::lock_guard lock(mu_);
    return logoutReason_;
  }

  // The next record, waiting until `until` at the latest.
  std::optional<Record> next(Clock::time_point until) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, until, [&] { return !records_.empty() || logoutReason_; });
    if (records_.empty()) return std::nullopt;
    Record r = std::move(records_.front());
    records_.pop_front();
    return r;
  }

  // Waits until logged on, logged out, or `until`.
  void awaitLogon(Clock::time_point until) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, until, [&] { return loggedOn_ || logoutReason_; });
  }

 private:
  template <typename T>
  void put(const std::string& sessionID, const T& record) {
    if (sessionID != sessionID_) return;
    std::lock_guard lock(mu_);
    records_.emplace_back(record);
    cv_.notify_all();
  }

  const std::string sessionID_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool loggedOn_ = false;
  std::optional<std::string> logoutReason_;
  std::deque<Record> records_;
};

// A quantity or price as people write it: no trailing zeros, no exponent.
std::string num(double value) {
  if (!std::isfinite(value)) return fmt::format("{}", value);
  std::string text = fmt::format("{:.8f}", value);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  // Erased rather than assigned: g++ 12 warns falsely (-Wrestrict) on the assignment.
  if (text == "-0") text.erase(0, 1);
  return text;
}

std::string seconds(std::chrono::milliseconds d) {
  return num(static_cast<double>(d.count()) / 1000.0);
}

// Text from the provider, quoted, with control bytes shown rather than obeyed.
std::string peerQuoted(std::string_view text) {
  return fmt::format("\"{}\"", fix::PeerText{text});
}

std::string_view sideCodeWord(std::string_view code) {
  if (code == "1") return "BUY";
  if (code == "2") return "SELL";
  return code.empty() ? "?" : code;
}

std::string_view typeCodeWord(std::string_view code) {
  if (code.size() == 1) {
    const auto type = static_cast<fix::OrdType>(code[0]);
    if (type == fix::OrdType::Market || type == fix::OrdType::Limit || type == fix::OrdType::Stop ||
        type == fix::OrdType::StopLimit)
      return typeWord(type);
  }
  return code;
}

// CxlRejReason (102).
std::string_view cancelRejectReason(std::string_view code) {
  if (code == "0") return "TOO_LATE_TO_CANCEL";
  if (code == "1") return "UNKNOWN_ORDER";
  if (code == "2") return "BROKER_OPTION";
  if (code == "3") return "ALREADY_PENDING";
  return "OTHER";
}

// BusinessRejectReason (380).
std::string_view businessRejectReason(std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"0", "OTHER"},
      {"1", "UNKNOWN_ID"},
      {"2", "UNKNOWN_SECURITY"},
      {"3", "UNSUPPORTED_MESSAGE_TYPE"},
      {"4", "APPLICATION_NOT_AVAILABLE"},
      {"5", "CONDITIONALLY_REQUIRED_FIELD_MISSING"},
      {"6", "NOT_AUTHORIZED"},
      {"7", "DELIVERTO_FIRM_NOT_AVAILABLE"},
      {"18", "INVALID_PRICE_INCREMENT"},
  };
  for (const auto& [c, word] : kWords)
    if (c == code) return word;
  return "OTHER";
}

// The tool's lines: whole, flushed one by one so that whoever reads them sees each as it
// happens.
class Console {
 public:
  explicit Console(std::ostream& out) : out_(out) {}
  template <typename... Args>
  void line(fmt::format_string<Args...> f, Args&&... args) {
    out_ << fmt::format(f, std::forward<Args>(args)...) << '\n';
    out_.flush();
  }

 private:
  std::ostream& out_;
};

// How the order (or the cancel) ended up, and the exit status that says so.
struct Outcome {
  std::string words;
  int exit = kExitNoAnswer;
};

// The order as the run last heard of it, for an order the gateway's table does not follow (a
// cancel of an order placed by an earlier run).
struct OrderView {
  std::string clOrdID;
  std::string orderID;
  std::string ordStatus;
  std::string side;
  std::string symbol;
  std::string ordType;
  std::optional<double> orderQty;
  std::optional<double> price;
  // Known from an execution report or the gateway's table; a cancel reject does not say them.
  struct Fills {
    double cumQty = 0;
    double leavesQty = 0;
    double avgPx = 0;
  };
  std::optional<Fills> fills;
  std::string text;

  static OrderView of(const fix::OrderStatus& s) {
    OrderView v;
    v.clOrdID = s.ClOrdID;
    v.orderID = s.OrderID;
    v.ordStatus = s.OrdStatus;
    v.side = s.Side;
    v.symbol = s.Symbol;
    v.ordType = s.OrdType;
    v.orderQty = s.OrderQty;
    if (s.OrdType != std::string(1, static_cast<char>(fix::OrdType::Market)) && s.Price > 0)
      v.price = s.Price;
    v.fills = Fills{s.CumQty, s.LeavesQty, s.AvgPx};
    v.text = s.Text;
    return v;
  }

  void take(const fix::ExecutionReport& r) {
    if (!r.ClOrdID.empty()) clOrdID = r.ClOrdID;
    if (!r.OrderID.empty()) orderID = r.OrderID;
    if (!r.OrdStatus.empty()) ordStatus = r.OrdStatus;
    if (!r.Side.empty()) side = r.Side;
    if (!r.Symbol.empty()) symbol = r.Symbol;
    fills = Fills{r.CumQty, r.LeavesQty, r.AvgPx};
    text = r.Text;
  }

  void take(const fix::OrderCancelReject& r) {
    if (!r.OrderID.empty() && r.OrderID != "NONE") orderID = r.OrderID;
    if (!r.OrdStatus.empty()) ordStatus = r.OrdStatus;
    text = r.Text;
  }

  std::string describe() const {
    std::string s = fmt::format("ClOrdID={}", clOrdID);
    if (!orderID.empty()) s += fmt::format(" OrderID={}", orderID);
    s += fmt::format(" OrdStatus={} {}", fix::ordStatusName(ordStatus), sideCodeWord(side));
    if (orderQty) s += fmt::format(" {}", num(*orderQty));
    s += fmt::format(" {}", symbol);
    if (!ordType.empty()) s += fmt::format(" {}", typeCodeWord(ordType));
    if (price) s += fmt::format(" Price={}", num(*price));
    if (fills)
      s += fmt::format(" CumQty={} LeavesQty={} AvgPx={}", num(fills->cumQty),
                       num(fills->leavesQty), num(fills->avgPx));
    s += fmt::format(" Text={}", peerQuoted(text));
    return s;
  }
};

class Run {
 public:
  Run(const RunOptions& options, std::ostream& out)
      : o_(options), a_(options.arguments), console_(out) {}

  int run() {
    inbox_ = std::make_shared<Inbox>(a_.session);
    fix::GatewayOptions g;
    g.env = o_.env;
    g.handler = inbox_;
    g.queues = false;
    g.timings = o_.timings;
    fix::Result<std::unique_ptr<fix::FIXGateway>> opened = fix::OpenFIXGateway(std::move(g));
    if (opened.err) {
      console_.line("Cannot set the gateway up: {}", opened.err);
      return kExitNoSession;
    }
    gateway_ = std::move(opened.value).get();
    const int status = trade();
    gateway_.reset();
    return status;
  }

 private:
  int trade() {
    config_ = gateway_->Session(a_.session);
    if (config_ == nullptr) {
      std::string known;
      for (const auto& [id, info] : gateway_->GetDetailedStatus())
        known += (known.empty() ? "" : ", ") + id;
      console_.line("Unknown session {} (the gateway has {})", a_.session,
                    known.empty() ? "none" : known);
      return kExitNoSession;
    }
    std::string where = fmt::format("{}:{}", config_->Host, config_->Port);
    if (config_->UseProxy)
      where += fmt::format(" via proxy {}:{}", config_->ProxyHost, config_->ProxyPort);
    console_.line("Session {} ({}) at {}", a_.session, config_->Name, where);

    if (!logOn()) {
      (void)gateway_->Disconnect(a_.session);
      return kExitNoSession;
    }
    Outcome outcome = a_.action == Action::Place ? place() : cancel();
    if (outcome.exit != kExitInterrupted && sent_) {
      printFinalState();
      printPositions();
    }
    console_.line("Result: {} (exit {})", outcome.words, outcome.exit);
    logOut();
    return outcome.exit;
  }

  std::string sessionStatus() const {
    const auto all = gateway_->GetDetailedStatus();
    auto it = all.find(a_.session);
    return it == all.end() ? std::string(fix::kDisconnected) : it->second.Status;
  }

  bool logOn() {
    if (fix::Error err = gateway_->Connect(a_.session)) {
      console_.line("Cannot connect {}: {}", a_.session, err);
      return false;
    }
    const auto deadline = Clock::now() + o_.logonWait;
    for (;;) {
      inbox_->awaitLogon(std::min(deadline, Clock::now() + kLookInterval));
      if (inbox_->loggedOn()) break;
      // A connect or logon that failed says nothing to the callbacks: the status goes back.
      // A supervised session tries again by itself, and is disconnected between its tries.
      const std::string status = sessionStatus();
      if (status == fix::kDisconnected && !config_->Supervision.Enabled) {
        console_.line("Logon to {} failed (status {}); the log on standard error says why",
                      a_.session, status);
        return false;
      }
      if (o_.interrupted()) {
        console_.line("Interrupted before the logon");
        return false;
      }
      if (Clock::now() >= deadline) {
        console_.line("Not logged on to {} within {} s (status {})", a_.session,
                      seconds(o_.logonWait), status);
        return false;
      }
    }
    console_.line("Logged on");
    return true;
  }

  void logOut() {
    if (inbox_->logoutReason() || sessionStatus() == fix::kDisconnected) return;
    if (fix::Error err = gateway_->Disconnect(a_.session)) {
      console_.line("Logout failed: {}", err);
      return;
    }
    console_.line("Logged out");
  }

  std::string accountInUse() const {
    return a_.account.empty() ? config_->TradingAccount : a_.account;
  }

  Outcome refused(const fix::Error& err) {
    console_.line("Refused by the gateway, nothing sent: {}", err);
    return {"refused", kExitRejected};
  }

  Outcome place() {
    fix::NewOrder order;
    order.Account = a_.account;
    order.Symbol = a_.symbol;
    order.side = a_.side;
    order.OrderQty = a_.qty;
    order.Type = a_.type;
    order.Price = a_.price;
    order.StopPx = a_.stopPrice;
    order.TIF = a_.tif;
    fix::Result<std::string> id = gateway_->SendOrder(a_.session, order);
    if (id.err) return refused(id.err);
    sent_ = true;
    clOrdID_ = *id.value;
    names_.insert(clOrdID_);

    std::string what =
        fmt::format("{} {} {} {}", sideWord(a_.side), num(a_.qty), a_.symbol, typeWord(a_.type));
    if (a_.price) what += fmt::format(" Price={}", num(*a_.price));
    if (a_.stopPrice) what += fmt::format(" StopPx={}", num(*a_.stopPrice));
    what += fmt::format(" TIF={}", tifWord(a_.tif));
    if (const std::string account = accountInUse(); !account.empty())
      what += fmt::format(" Account={}", account);
    console_.line("Order sent: ClOrdID={} {}", clOrdID_, what);
    return awaitAnswer("D");
  }

  Outcome cancel() {
    fix::OrderCancel request;
    request.OrigClOrdID = a_.cancelClOrdID;
    request.Symbol = a_.symbol;
    request.side = a_.side;
    request.OrderQty = a_.qty;
    fix::Result<std::string> id = gateway_->CancelOrder(a_.session, request);
    if (id.err) return refused(id.err);
    sent_ = true;
    clOrdID_ = *id.value;
    names_.insert(clOrdID_);
    names_.insert(a_.cancelClOrdID);
    console_.line("Cancel sent: ClOrdID={} OrigClOrdID={} {} {} {}", clOrdID_, a_.cancelClOrdID,
                  sideWord(a_.side), num(a_.qty), a_.symbol);
    return awaitAnswer("F");
  }

  bool ours(const fix::ExecutionReport& r) const {
    return names_.count(r.ClOrdID) > 0 || names_.count(r.OrigClOrdID) > 0;
  }

  // Reads the answers to the request sent as `msgType` until one settles the outcome.
  Outcome awaitAnswer(std::string_view msgType) {
    const auto deadline = Clock::now() + a_.wait;
    for (;;) {
      std::optional<Record> record = inbox_->next(std::min(deadline, Clock::now() + kLookInterval));
      if (record) {
        if (std::optional<Outcome> done =
                std::visit([&](const auto& r) { return take(r, msgType); }, *record))
          return *done;
      } else if (std::optional<std::string> reason = inbox_->logoutReason()) {
        // Only once every record that came before the end has been read.
        console_.line("Session ended before the order was settled: {}", fix::PeerText{*reason});
        return {"unknown: the session ended", kExitNoAnswer};
      }
      if (o_.interrupted()) {
        console_.line("Interrupted while waiting for the answer");
        return {"interrupted", kExitInterrupted};
      }
      if (Clock::now() >= deadline) {
        console_.line("No final answer within {} s", seconds(a_.wait));
        return {"no final answer", kExitNoAnswer};
      }
    }
  }

  std::optional<Outcome> take(const fix::ExecutionReport& r, std::string_view) {
    if (!ours(r)) return std::nullopt;
    // A replace renames the order: its later reports go by the new ClOrdID.
    if (r.ExecType == kExecTypeReplaced && !r.ClOrdID.empty()) names_.insert(r.ClOrdID);
    view_.take(r);
    console_.line(
        "Report: ExecType={} OrdStatus={} ClOrdID={} Last={} @ {} CumQty={} LeavesQty={} "
        "AvgPx={} Text={}",
        fix::PeerText{r.ExecType}, fix::ordStatusName(r.OrdStatus), r.ClOrdID, num(r.LastQty),
        num(r.LastPx), num(r.CumQty), num(r.LeavesQty), num(r.AvgPx), peerQuoted(r.Text));
    return a_.action == Action::Place ? placeOutcome(r) : cancelOutcome(r);
  }

  std::optional<Outcome> placeOutcome(const fix::ExecutionReport& r) const {
    const std::string& status = r.OrdStatus;
    if (status == "2") return Outcome{"filled", kExitDone};
    if (status == "8") return Outcome{"rejected", kExitRejected};
    if (fix::ordStatusIsFinal(status)) {
      const std::string word(fix::ordStatusName(status));
      if (r.CumQty > 0) return Outcome{fmt::format("partially filled, then {}", word), kExitDone};
      return Outcome{fmt::format("ended without a fill: {}", word), kExitRejected};
    }
    // A market order, or one that must fill at once or not at all, is not done when accepted.
    const bool canRest = a_.type != fix::OrdType::Market &&
                         a_.tif != fix::TimeInForce::ImmediateOrCancel &&
                         a_.tif != fix::TimeInForce::FillOrKill;
    if (canRest && (status == "0" || status == "1"))
      return Outcome{status == "0" ? "resting" : "partially filled, resting", kExitDone};
    return std::nullopt;
  }

  std::optional<Outcome> cancelOutcome(const fix::ExecutionReport& r) const {
    if (r.OrdStatus == "4") return Outcome{"canceled", kExitDone};
    // A cancel the provider refuses with a report rather than a cancel reject.
    if (r.ClOrdID == clOrdID_ && r.OrdStatus == "8")
      return Outcome{"cancel rejected", kExitRejected};
    return std::nullopt;
  }

  std::optional<Outcome> take(const fix::OrderCancelReject& r, std::string_view) {
    if (r.ClOrdID != clOrdID_ && names_.count(r.OrigClOrdID) == 0) return std::nullopt;
    view_.take(r);
    console_.line("Cancel rejected: ClOrdID={} OrigClOrdID={} OrdStatus={} Reason={} ({}) Text={}",
                  r.ClOrdID, r.OrigClOrdID, fix::ordStatusName(r.OrdStatus),
                  fix::PeerText{r.CxlRejReason}, cancelRejectReason(r.CxlRejReason),
                  peerQuoted(r.Text));
    return Outcome{"cancel rejected", kExitRejected};
  }

  void printBusinessReject(const fix::BusinessMessageReject& r) {
    console_.line(
        "Business reject: RefMsgType={} RefSeqNum={} BusinessRejectRefID={} Reason={} ({}) "
        "Text={}",
        fix::PeerText{r.RefMsgType}, r.RefSeqNum, fix::PeerText{r.BusinessRejectRefID},
        fix::PeerText{r.BusinessRejectReason}, businessRejectReason(r.BusinessRejectReason),
        peerQuoted(r.Text));
  }

  void printSessionReject(const fix::SessionReject& r) {
    std::string tag;
    if (!r.RefTagID.empty()) tag = fmt::format(" RefTagID={}", fix::PeerText{r.RefTagID});
    console_.line("Session reject: RefMsgType={} RefSeqNum={}{} Reason={} Text={}",
                  fix::PeerText{r.RefMsgType}, r.RefSeqNum, tag, fix::PeerText{r.Reason},
                  peerQuoted(r.Text));
  }

  std::optional<Outcome> take(const fix::SessionReject& r, std::string_view msgType) {
    printSessionReject(r);
    // Nothing else of this run's is in flight, so a reject that names no type is ours too.
    if (r.RefMsgType.empty() || r.RefMsgType == msgType)
      return Outcome{"rejected by the session", kExitRejected};
    return std::nullopt;
  }

  std::optional<Outcome> take(const fix::BusinessMessageReject& r, std::string_view msgType) {
    printBusinessReject(r);
    // Ours when it names one of our ClOrdIDs; as with a session reject, one that names no ID
    // (only the number our request went out under) and no other type is ours too, since
    // nothing else of this run's is in flight. The gateway's table has then made the order
    // REJECTED, as the final state shows.
    const bool named = names_.count(r.BusinessRejectRefID) > 0;
    const bool unnamed =
        r.BusinessRejectRefID.empty() && (r.RefMsgType.empty() || r.RefMsgType == msgType);
    if (named || unnamed) return Outcome{"rejected by the counterparty", kExitRejected};
    return std::nullopt;
  }

  std::optional<Outcome> take(const fix::Position&, std::string_view) { return std::nullopt; }

  void printFinalState() {
    // The gateway's table follows the orders it sent; a cancel of an earlier run's order
    // leaves it nothing to follow, and then the reports of this run tell what is known.
    const std::string& name = a_.action == Action::Place ? clOrdID_ : a_.cancelClOrdID;
    fix::Result<fix::OrderStatus> known = gateway_->GetOrder(a_.session, name);
    if (!known.err) {
      console_.line("Order: {}", OrderView::of(*known.value).describe());
      return;
    }
    if (view_.ordStatus.empty()) {
      console_.line("Order: ClOrdID={}: no report came", name);
      return;
    }
    OrderView v = view_;
    // A cancel reject names the order by the ClOrdID it was asked under.
    if (v.clOrdID.empty()) v.clOrdID = name;
    if (v.side.empty()) v.side = std::string(1, static_cast<char>(a_.side));
    if (v.symbol.empty()) v.symbol = a_.symbol;
    v.orderQty = a_.qty;
    console_.line("Order: {}", v.describe());
  }

  void printPositions() {
    const std::string account = accountInUse();
    if (account.empty()) {
      console_.line(
          "Positions: not requested: no account (give --account, or configure the session's "
          "trading account, ORLEQ_TRADING_ACCOUNT)");
      return;
    }
    if (inbox_->logoutReason()) {
      console_.line("Positions: not requested: the session has ended");
      return;
    }
    fix::PositionQuery query;
    query.Account = account;
    query.Symbol = a_.symbol;
    fix::Result<std::string> id = gateway_->RequestPositions(a_.session, query);
    if (id.err) {
      console_.line("Positions: request refused: {}", id.err);
      return;
    }
    const std::string posReqID = *id.value;
    auto deadline = Clock::now() + o_.positionWait;
    int shown = 0;
    for (;;) {
      std::optional<Record> record = inbox_->next(std::min(deadline, Clock::now() + kLookInterval));
      const auto* p = record ? std::get_if<fix::Position>(&*record) : nullptr;
      if (p != nullptr && p->PosReqID == posReqID && p->Symbol == a_.symbol) {
        std::string line = fmt::format("Position: {} {} {} @ {} Account={}", p->Symbol,
                                       p->Side.empty() ? "FLAT" : p->Side, num(p->Volume),
                                       num(p->EntryPrice), p->Account);
        if (!p->PositionID.empty()) line += fmt::format(" PositionID={}", p->PositionID);
        console_.line("{}", line);
        ++shown;
        deadline = Clock::now() + o_.positionSettle;
        continue;
      }
      const auto* reject = record ? std::get_if<fix::SessionReject>(&*record) : nullptr;
      if (reject != nullptr && reject->RefMsgType == "AN") {
        printSessionReject(*reject);
        console_.line("Positions: the request was rejected");
        return;
      }
      const auto* refused = record ? std::get_if<fix::BusinessMessageReject>(&*record) : nullptr;
      if (refused != nullptr &&
          (refused->RefMsgType == "AN" || refused->BusinessRejectRefID == posReqID)) {
        printBusinessReject(*refused);
        console_.line("Positions: the request was rejected");
        return;
      }
      // The order's late reports and others' records are not news here.
      if (!record && inbox_->logoutReason()) break;
      if (Clock::now() >= deadline || o_.interrupted()) break;
    }
    if (shown == 0) console_.line("Position: none in {} (Account={})", a_.symbol, account);
  }

  const RunOptions& o_;
  const Arguments& a_;
  Console console_;
  std::shared_ptr<Inbox> inbox_;
  std::unique_ptr<fix::FIXGateway> gateway_;
  const fix::SessionConfig* config_ = nullptr;
  bool sent_ = false;
  // The ID the request went out under: the order's, or the cancel's.
  std::string clOrdID_;
  // Every ClOrdID the order goes by in this run.
  std::set<std::string> names_;
  OrderView view_;
};

}  // namespace

int runPlaceOrder(const RunOptions& options, std::ostream& out) {
  return Run(options, out).run();
}

}  // namespace place_order
