// IDs the gateway makes for the requests it sends (ClOrdID, PosReqID, TradeRequestID) that no
// request of the session has carried before, across restarts too: the session's ID, the UTC
// date and a counter kept in the store directory. The counter is saved a block ahead, so a
// file write costs one order in kBlock, and a restart, even after a kill, goes on past every
// number it may have handed out.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "fixgw/error.hpp"
#include "fixgw/records.hpp"
#include "store/file_system.hpp"

namespace fix {

class RequestIDSource {
 public:
  static constexpr int64_t kBlock = 1000;

  RequestIDSource(std::string sessionID, std::string path, std::shared_ptr<FileSystem> fs);

  // "<session>-<YYYYMMDD>-<n>", or the reason none can be promised unique: the counter file
  // cannot be read or written. Then nothing is handed out, rather than an ID that may repeat.
  Result<std::string> next(WallTime now);

  const std::string& path() const { return path_; }

 private:
  Error reserveLocked();

  std::mutex mu_;
  const std::string sessionID_;
  const std::string path_;
  std::shared_ptr<FileSystem> fs_;
  bool loaded_ = false;
  int64_t next_ = 1;      // the next number to hand out
  int64_t reserved_ = 0;  // numbers up to this one are covered by the saved file
};

}  // namespace fix
