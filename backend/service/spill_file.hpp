// A session's records that the bus could not take, kept on disk in order until it can: each
// entry is written and synced before it counts as held. The file has a size limit; an entry cut
// short by a crash (or garbage behind the last whole entry) is dropped, with a line, when the
// file is opened again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fixgw/error.hpp"
#include "record_json.hpp"

namespace fix::service {

class SpillFile {
 public:
  SpillFile() = default;
  ~SpillFile();
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  // Opens (or creates) `path` with at most `maxBytes`; refuses anything but a regular file (a
  // symlink, a FIFO).
  Error open(const std::string& path, int64_t maxBytes);
  // Appends messages from `first` on, in order, and syncs; returns how many fitted (fewer when
  // the file is full) or the error of a failed write, which leaves the file as it was.
  Result<size_t> append(const std::vector<BusMessage>& messages, size_t first = 0);
  // Up to `max` entries from byte `offset`; `next` becomes the offset behind them.
  Result<std::vector<BusMessage>> read(int64_t offset, size_t max, int64_t& next) const;
  // Empties the file once all it held has been published.
  Error clear();
  int64_t size() const { return size_; }
  int64_t maxBytes() const { return maxBytes_; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
  int64_t size_ = 0;
  int64_t maxBytes_ = 0;
};

}  // namespace fix::service
