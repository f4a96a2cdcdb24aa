// IDs the gateway makes for the requests it sends (ClOrdID, PosReqID, TradeRequestID) that no
// request of the session has carried before, across restarts too: the session's ID, the UTC
// date and a counter kept in the store directory. The counter is saved a block ahead, so a
// file write costs one order in kBlock, and a restart, even after a kill, goes on past every
// number it may have handed out. Beside the counter, the ClOrdIDs the session has sent, so that
// none goes out twice, whoever chose it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fixgw/error.hpp"
#include "fixgw/records.hpp"
#include "fixgw/thread_annotations.hpp"
#include "orders/sent_ids.hpp"
#include "store/file_system.hpp"

namespace fix {

class RequestIDSource {
 public:
  static constexpr int64_t kBlock = 1000;

  RequestIDSource(std::string sessionID, std::string path, std::shared_ptr<FileSystem> fs);

  // "<session>-<YYYYMMDD>-<n>", or the reason none can be promised unique: the counter file
  // cannot be read or written, or its numbers are used up. Then nothing is handed out, rather
  // than an ID that may repeat.
  Result<std::string> next(WallTime now);

  // A ClOrdID for a request about to go out, held for it so that no other request of the
  // session goes out under it, now or later: `given` unless the session has sent it (or holds
  // it) already, else a new one when `given` is empty. Callers are any threads at once.
  Result<std::string> claimClOrdID(const std::string& given, WallTime now);
  // Gives back a claim whose request took no number: nothing went out under it.
  void release(std::string_view clOrdID);
  // A ClOrdID the session sent before this run began (read back from its journal at start).
  void rememberSent(std::string_view clOrdID);

  const std::string& path() const { return path_; }

 private:
  Error reserveLocked() GW_REQUIRES(mu_);

  Mutex mu_;
  const std::string sessionID_;
  const std::string path_;
  std::shared_ptr<FileSystem> fs_;
  bool loaded_ GW_GUARDED_BY(mu_) = false;
  int64_t last_ GW_GUARDED_BY(mu_) = 0;      // the last number handed out
  int64_t reserved_ GW_GUARDED_BY(mu_) = 0;  // numbers up to this one are covered by the saved file

  Mutex sentMu_;  // never held with mu_
  SentIDs sent_ GW_GUARDED_BY(sentMu_);
};

}  // namespace fix
