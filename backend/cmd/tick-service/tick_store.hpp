// The stored ticks of one symbol: an SQLite database in the symbol's folder, written in
// transactions of many rows, read newest first, trimmed by age or by count.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "fixgw/error.hpp"
#include "tick.hpp"

struct sqlite3;

namespace ticks {

struct Retention {
  // Ticks older than this go (0: kept whatever their age).
  std::chrono::seconds maxAge{0};
  // Beyond this many ticks the oldest go (0: no limit).
  int64_t maxTicks = 0;
};

struct TickRange {
  // At most this many ticks, the latest of the range.
  int limit = 100;
  // Times in microseconds since the epoch: from inclusive, to exclusive.
  std::optional<int64_t> fromUs;
  std::optional<int64_t> toUs;
};

class TickStore {
 public:
  // Opens or makes `dir`/ticks.db.
  static fix::Result<std::unique_ptr<TickStore>> open(const std::filesystem::path& dir);
  ~TickStore();
  TickStore(const TickStore&) = delete;
  TickStore& operator=(const TickStore&) = delete;

  // Gives each tick the next sequence number and stores them all in one transaction; on a
  // failure none is stored and the numbers are not used.
  fix::Error append(std::vector<Tick>& ticks);
  // In time order, the last element the latest.
  fix::Result<std::vector<Tick>> query(const TickRange& range) const;
  int64_t lastSeq() const;
  // Removes what `retention` no longer keeps; the number of ticks removed.
  fix::Result<int64_t> trim(const Retention& retention, int64_t nowUs);

 private:
  TickStore(sqlite3* writer, sqlite3* reader, std::string symbol, int64_t lastSeq);

  // Writes and reads have a connection each, so that a reader never waits for a long
  // transaction (WAL lets both go on at once).
  mutable std::mutex writeMu_;
  sqlite3* writer_;
  mutable std::mutex readMu_;
  sqlite3* reader_;
  std::string symbol_;
  int64_t lastSeq_;
};

}  // namespace ticks
