// The order table and the words for the order states.
#include "orders/order_table.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <utility>

#include "wire/field_values.hpp"

namespace fix {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kOrdStatusNames = {{
    {"0", "NEW"},
    {"1", "PARTIALLY_FILLED"},
    {"2", "FILLED"},
    {"3", "DONE_FOR_DAY"},
    {"4", "CANCELED"},
    {"5", "REPLACED"},
    {"6", "PENDING_CANCEL"},
    {"7", "STOPPED"},
    {"8", "REJECTED"},
    {"9", "SUSPENDED"},
    {"A", "PENDING_NEW"},
    {"B", "CALCULATED"},
    {"C", "EXPIRED"},
    {"D", "ACCEPTED_FOR_BIDDING"},
    {"E", "PENDING_REPLACE"},
}};

// ExecType 150=5: the replace named by the report's ClOrdID took effect.
constexpr std::string_view kExecTypeReplaced = "5";
constexpr char kPendingNew = 'A';
constexpr std::string_view kRejected = "8";

bool sameState(const OrderStatus& a, const OrderStatus& b) {
  return a.OrdStatus == b.OrdStatus && a.ClOrdID == b.ClOrdID && a.OrderID == b.OrderID &&
         a.CumQty == b.CumQty && a.LeavesQty == b.LeavesQty && a.AvgPx == b.AvgPx &&
         a.OrderQty == b.OrderQty && a.Price == b.Price && a.Text == b.Text;
}

}  // namespace

std::string_view ordStatusName(std::string_view code) {
  for (const auto& [c, name] : kOrdStatusNames)
    if (c == code) return name;
  return code;
}

bool ordStatusIsFinal(std::string_view code) {
  return code == "2" || code == "3" || code == "4" || code == "8" || code == "C";
}

void OrderTable::refreshStatusLocked(Entry& e) {
  OrderStatus& s = e.status;
  const OrderIdentity& o = e.identity;
  s.OrderID = o.OrderID;
  s.Symbol = o.Symbol;
  s.Side = std::string(1, static_cast<char>(o.side));
  s.OrdType = std::string(1, static_cast<char>(o.Type));
  s.Price = o.Price.value_or(0);
  s.OrderQty = o.OrderQty;
  s.Account = o.Account;
  s.SessionID = sessionID_;
}

void OrderTable::added(const std::string& clOrdID, const OrderIdentity& order, WallTime now) {
  auto e = std::make_shared<Entry>();
  e->identity = order;
  e->status.ClOrdID = clOrdID;
  // Built up rather than assigned: g++ 12 warns falsely (-Wrestrict) on the assignment.
  e->status.OrdStatus.push_back(kPendingNew);
  e->status.LeavesQty = order.OrderQty;
  e->status.Timestamp = now;
  e->status.TimestampMs = unixMillis(now);
  e->names.push_back(clOrdID);
  LockGuard lock(mu_);
  refreshStatusLocked(*e);
  byClOrdID_[clOrdID] = e;
  Entry& entry = *e;
  entry.self = entries_.insert(entries_.end(), std::move(e));
  makeRoomLocked();
}

void OrderTable::named(const std::string& clOrdID, const std::string& existing,
                       std::optional<OrderIdentity> replacement) {
  LockGuard lock(mu_);
  EntryPtr e = findLocked(existing);
  if (!e) return;
  if (byClOrdID_.emplace(clOrdID, e).second) e->names.push_back(clOrdID);
  if (replacement) e->pendingReplaces[clOrdID] = std::move(*replacement);
}

void OrderTable::sentAs(const std::string& clOrdID, int64_t seqNum, std::string_view msgType) {
  LockGuard lock(mu_);
  EntryPtr e = findLocked(clOrdID);
  if (!e) return;
  e->seqNums.push_back(seqNum);
  bySeqNum_[seqNum] = SentRequest{clOrdID, std::string(msgType)};
}

void OrderTable::withdrawn(const std::string& clOrdID) {
  LockGuard lock(mu_);
  EntryPtr e = findLocked(clOrdID);
  // Only an order of its own that nothing has answered: a name of another order stays.
  if (!e || e->names.size() != 1 || e->names.front() != clOrdID || !e->seqNums.empty()) return;
  byClOrdID_.erase(clOrdID);
  entries_.erase(e->self);
}

void OrderTable::forgetSequenceNumbers() {
  LockGuard lock(mu_);
  bySeqNum_.clear();
  for (const EntryPtr& e : entries_) e->seqNums.clear();
}

bool OrderTable::knows(const std::string& clOrdID) const {
  LockGuard lock(mu_);
  return findLocked(clOrdID) != nullptr;
}

std::optional<OrderIdentity> OrderTable::identity(const std::string& clOrdID) const {
  LockGuard lock(mu_);
  EntryPtr e = findLocked(clOrdID);
  if (!e) return std::nullopt;
  return e->identity;
}

OrderTable::EntryPtr OrderTable::findLocked(const std::string& clOrdID) const {
  if (clOrdID.empty()) return nullptr;
  auto it = byClOrdID_.find(clOrdID);
  return it == byClOrdID_.end() ? nullptr : it->second;
}

std::optional<OrderStatus> OrderTable::apply(const ExecutionReport& r) {
  LockGuard lock(mu_);
  EntryPtr e = findLocked(r.ClOrdID);
  if (!e) e = findLocked(r.OrigClOrdID);
  if (!e) return std::nullopt;
  // A report resent after a gap, or repeated by the counterparty, moves nothing twice.
  if (!r.LPOrderID.empty() && !e->execIDs.insert(r.LPOrderID)) return std::nullopt;
  // A finished order stays finished: a late or repeated report cannot bring it back.
  if (ordStatusIsFinal(e->status.OrdStatus)) return std::nullopt;

  const OrderStatus before = e->status;
  if (r.ExecType == kExecTypeReplaced) {
    auto it = e->pendingReplaces.find(r.ClOrdID);
    if (it != e->pendingReplaces.end()) {
      it->second.OrderID = e->identity.OrderID;
      e->identity = std::move(it->second);
      e->pendingReplaces.erase(it);
    }
    if (!r.ClOrdID.empty()) {
      if (byClOrdID_.emplace(r.ClOrdID, e).second) e->names.push_back(r.ClOrdID);
      e->status.ClOrdID = r.ClOrdID;
    }
  }
  if (!r.OrderID.empty()) e->identity.OrderID = r.OrderID;
  if (!r.OrdStatus.empty()) e->status.OrdStatus = r.OrdStatus;
  e->status.CumQty = r.CumQty;
  e->status.LeavesQty = r.LeavesQty;
  e->status.AvgPx = r.AvgPx;
  e->status.Text = r.Text;
  refreshStatusLocked(*e);
  noteFinishedLocked(*e, false);
  if (sameState(before, e->status)) return std::nullopt;
  e->status.Timestamp = r.Timestamp;
  e->status.TimestampMs = unixMillis(r.Timestamp);
  if (ordStatusIsFinal(e->status.OrdStatus)) e->pendingReplaces.clear();
  return e->status;
}

std::optional<OrderStatus> OrderTable::apply(const OrderCancelReject& r) {
  LockGuard lock(mu_);
  EntryPtr e = findLocked(r.OrigClOrdID);
  if (!e) e = findLocked(r.ClOrdID);
  if (!e) return std::nullopt;
  // The refused replace will not take effect.
  e->pendingReplaces.erase(r.ClOrdID);
  // "Unknown order" (102=1) says nothing of the order's state: a cancel that overtook the
  // order itself is refused so, and the order may yet be accepted.
  constexpr std::string_view kUnknownOrder = "1";
  const bool wasFinal = ordStatusIsFinal(e->status.OrdStatus);
  if (!r.OrdStatus.empty() && r.CxlRejReason != kUnknownOrder && !wasFinal)
    e->status.OrdStatus = r.OrdStatus;
  noteFinishedLocked(*e, wasFinal);
  if (!r.OrderID.empty() && r.OrderID != "NONE") e->identity.OrderID = r.OrderID;
  e->status.Text = r.Text;
  refreshStatusLocked(*e);
  // Said even when the state stays: the caller learns that its cancel or replace failed.
  e->status.Timestamp = r.Timestamp;
  e->status.TimestampMs = unixMillis(r.Timestamp);
  return e->status;
}

std::optional<OrderStatus> OrderTable::apply(const BusinessMessageReject& r) {
  LockGuard lock(mu_);
  // The refused request: by its ID when that is one of ours, else by its number, when the type
  // the reject gives (if any) is the one that number went out as.
  std::string clOrdID = r.BusinessRejectRefID;
  std::string msgType = r.RefMsgType;
  EntryPtr e = findLocked(clOrdID);
  if (!e && r.RefSeqNum > 0) {
    auto it = bySeqNum_.find(r.RefSeqNum);
    if (it != bySeqNum_.end() && (msgType.empty() || msgType == it->second.msgType)) {
      clOrdID = it->second.clOrdID;
      msgType = it->second.msgType;
      e = findLocked(clOrdID);
    }
  }
  if (!e) return std::nullopt;
  // The order's own first ClOrdID names its NewOrderSingle; any later one a cancel or replace.
  const bool orderItself = clOrdID == e->names.front();
  if (orderItself && (msgType.empty() || msgType == "D")) {
    // A finished order stays finished, as with a late execution report.
    if (ordStatusIsFinal(e->status.OrdStatus)) return std::nullopt;
    e->status.OrdStatus = kRejected;
    e->status.LeavesQty = 0;
    e->pendingReplaces.clear();
    noteFinishedLocked(*e, false);
  } else if (!orderItself && (msgType.empty() || msgType == "F" || msgType == "G")) {
    e->pendingReplaces.erase(clOrdID);
  } else {
    // A status request names the order too, but its refusal says nothing of the order.
    return std::nullopt;
  }
  e->status.Text = r.Text;
  refreshStatusLocked(*e);
  e->status.Timestamp = r.Timestamp;
  e->status.TimestampMs = unixMillis(r.Timestamp);
  return e->status;
}

std::optional<OrderStatus> OrderTable::find(const std::string& clOrdID) const {
  LockGuard lock(mu_);
  EntryPtr e = findLocked(clOrdID);
  if (!e) return std::nullopt;
  return e->status;
}

std::vector<OrderStatus> OrderTable::all() const {
  LockGuard lock(mu_);
  std::vector<OrderStatus> out;
  out.reserve(entries_.size());
  for (const EntryPtr& e : entries_) out.push_back(e->status);
  return out;
}

size_t OrderTable::execIDsKept(const std::string& clOrdID) const {
  LockGuard lock(mu_);
  EntryPtr e = findLocked(clOrdID);
  return e ? e->execIDs.size() : 0;
}

bool OrderTable::RecentExecIDs::insert(std::string_view execID) {
  // The fingerprints stay in this process; two ExecIDs of one order alike in 64 bits would
  // have the second taken for a repeat.
  const uint64_t fp = std::hash<std::string_view>{}(execID);
  if (std::find(ids_.begin(), ids_.end(), fp) != ids_.end()) return false;
  if (ids_.size() < kMaxExecIDs) {
    ids_.push_back(fp);
  } else {
    ids_[next_] = fp;
    next_ = (next_ + 1) % kMaxExecIDs;
  }
  return true;
}

void OrderTable::noteFinishedLocked(Entry& e, bool wasFinal) {
  if (!wasFinal && ordStatusIsFinal(e.status.OrdStatus)) finished_.push_back(e.self);
}

void OrderTable::makeRoomLocked() {
  while (entries_.size() > kMaxOrders && !finished_.empty()) {
    const Entries::iterator it = finished_.front();
    finished_.pop_front();
    for (const std::string& name : (*it)->names) byClOrdID_.erase(name);
    for (int64_t seqNum : (*it)->seqNums) {
      // Only when the number still names this entry's request, not a later one's.
      auto sent = bySeqNum_.find(seqNum);
      if (sent != bySeqNum_.end() && findLocked(sent->second.clOrdID) == nullptr)
        bySeqNum_.erase(sent);
    }
    entries_.erase(it);
  }
}

}  // namespace fix
