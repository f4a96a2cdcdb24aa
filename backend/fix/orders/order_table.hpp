// A session's own orders, keyed by every ClOrdID each went by (its own, and those of the
// cancels, replaces and status requests that named it), moved through the FIX order states by
// the execution reports, cancel rejects and business rejects that answer them. Safe to use
// from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fixgw/records.hpp"
#include "fixgw/thread_annotations.hpp"
#include "orders/order_requests.hpp"

namespace fix {

class OrderTable {
 public:
  // Beyond this many orders, the ones finished longest ago make room.
  static constexpr size_t kMaxOrders = 100000;
  // The ExecIDs each order remembers, its latest ones, to know a report it has seen: a report
  // resent after a gap comes soon after the original. 8 bytes each.
  static constexpr size_t kMaxExecIDs = 128;

  explicit OrderTable(std::string sessionID) : sessionID_(std::move(sessionID)) {}

  // A NewOrderSingle has gone out: the order is pending new.
  void added(const std::string& clOrdID, const OrderIdentity& order, WallTime now);
  // A request under `clOrdID` has gone out for the order known as `existing`. For a replace,
  // `replacement` is the order as it will be once the replace is accepted.
  void named(const std::string& clOrdID, const std::string& existing,
             std::optional<OrderIdentity> replacement = std::nullopt);
  // The request under `clOrdID` (a NewOrderSingle D, a cancel F or a replace G) goes out as
  // message `seqNum`: a business reject that names only that number finds it.
  void sentAs(const std::string& clOrdID, int64_t seqNum, std::string_view msgType);
  // A new order added and then not sent (its store refused the message): forgotten, so that it
  // never stays pending and its ClOrdID may be used again.
  void withdrawn(const std::string& clOrdID);
  // The session's numbers start again: the numbers recorded so far name nothing any more.
  void forgetSequenceNumbers();
  bool knows(const std::string& clOrdID) const;
  std::optional<OrderIdentity> identity(const std::string& clOrdID) const;

  // The order's status after an execution report or cancel reject changed it; nothing for a
  // report of an order the table does not know, or one that changes nothing (a repeated
  // report: an ExecID seen before).
  std::optional<OrderStatus> apply(const ExecutionReport& report);
  std::optional<OrderStatus> apply(const OrderCancelReject& reject);
  // A business reject of one of the order's requests, named by its ClOrdID (379) or by the
  // number it went out under (45): of the NewOrderSingle, the order is REJECTED; of a cancel or
  // replace, the order stays as it is and its status says the request failed. Nothing for a
  // reject of anything else (a status request, a subscription).
  std::optional<OrderStatus> apply(const BusinessMessageReject& reject);

  std::optional<OrderStatus> find(const std::string& clOrdID) const;
  // Oldest first.
  std::vector<OrderStatus> all() const;
  // How many ExecIDs the order remembers; 0 for one the table does not know.
  size_t execIDsKept(const std::string& clOrdID) const;

 private:
  // The latest ExecIDs of an order as 64-bit fingerprints, the oldest overwritten first.
  class RecentExecIDs {
   public:
    // False when `execID` is among them already.
    bool insert(std::string_view execID);
    size_t size() const { return ids_.size(); }

   private:
    std::vector<uint64_t> ids_;
    size_t next_ = 0;  // where the next one goes once full
  };
  struct Entry;
  using EntryPtr = std::shared_ptr<Entry>;
  using Entries = std::list<EntryPtr>;
  struct Entry {
    OrderStatus status;
    OrderIdentity identity;
    std::vector<std::string> names;
    RecentExecIDs execIDs;
    // Replaces sent and not yet answered: their ClOrdID and the order they would make.
    std::map<std::string, OrderIdentity> pendingReplaces;
    // The numbers its requests went out under.
    std::vector<int64_t> seqNums;
    Entries::iterator self;  // its place in entries_
  };
  // A request as sent: its ClOrdID and message type.
  struct SentRequest {
    std::string clOrdID;
    std::string msgType;
  };

  EntryPtr findLocked(const std::string& clOrdID) const GW_REQUIRES(mu_);
  // After a report or reject moved `e`: an order that has just finished joins finished_.
  void noteFinishedLocked(Entry& e, bool wasFinal) GW_REQUIRES(mu_);
  void makeRoomLocked() GW_REQUIRES(mu_);
  void refreshStatusLocked(Entry& e) GW_REQUIRES(mu_);

  // Guards the table and every entry in it.
  mutable Mutex mu_;
  const std::string sessionID_;
  std::unordered_map<std::string, EntryPtr> byClOrdID_ GW_GUARDED_BY(mu_);
  Entries entries_ GW_GUARDED_BY(mu_);  // oldest first
  // The finished orders in the order they finished: the first ones make room, each in one step
  // however many live orders there are. A finished order never lives again, so each joins once.
  std::deque<Entries::iterator> finished_ GW_GUARDED_BY(mu_);
  std::map<int64_t, SentRequest> bySeqNum_ GW_GUARDED_BY(mu_);
};

}  // namespace fix
