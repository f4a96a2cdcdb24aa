/*
 * Keeps one symbol's ticks in SQLite through two connections to the same file, one for writing and
 * one for reading. open() prepares the file and recovers the highest stored sequence number, which
 * append() counts on from and trim() measures against. append(), trim() and lastSeq() share the
 * write lock while query() takes the read lock, and no method holds both.
 */
#include "tick_store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <system_error>

namespace ticks {

using fix::Error;
using fix::ErrorCode;

namespace {

// The message belongs to the connection and later calls on it replace it, so the error is built
// before any close or rollback.
Error sqliteError(sqlite3* db, std::string_view what) {
  return Error::format(ErrorCode::kIO, "{}: {}", what, db ? sqlite3_errmsg(db) : "out of memory");
}

// A prepared statement, finalized on every way out.
class Statement {
 public:
  // A failed prepare leaves stmt_ null, which callers test through operator bool; finalizing null
  // does nothing.
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  explicit operator bool() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

Error exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return sqliteError(db, sql);
  return {};
}

fix::Result<sqlite3*> openConnection(const std::string& file, int flags) {
  sqlite3* db = nullptr;
  // NOMUTEX drops SQLite's own locking of the connection, so one thread at a time may use it;
  // writeMu_ and readMu_ see to that.
  if (sqlite3_open_v2(file.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    Error e = sqliteError(db, "cannot open " + file);
    // A failed open usually still yields a handle that has to be closed; closing null is harmless.
    sqlite3_close(db);
    return e;
  }
  // A reader meeting a checkpoint waits a little instead of failing.
  sqlite3_busy_timeout(db, 2000);
  return db;
}

}  // namespace

fix::Result<std::unique_ptr<TickStore>> TickStore::open(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error::format(ErrorCode::kIO, "cannot make {}: {}", dir.string(), ec.message());
  if (!std::filesystem::is_directory(dir))
    return Error::format(ErrorCode::kIO, "{} is not a directory", dir.string());
  const std::string file = (dir / "ticks.db").string();
  auto writer = openConnection(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (writer.err) return writer.err;
  sqlite3* w = writer.value.get();
  // WAL with synchronous=NORMAL: a crash of the process loses nothing committed, a power loss
  // at most the last transactions; each commit costs no sync of its own.
  const char* schema =
      "PRAGMA journal_mode=WAL;"
      "PRAGMA synchronous=NORMAL;"
      "CREATE TABLE IF NOT EXISTS ticks("
      " seq INTEGER PRIMARY KEY, time_us INTEGER NOT NULL, bid REAL NOT NULL,"
      " ask REAL NOT NULL, bid_size REAL NOT NULL, ask_size REAL NOT NULL, lp TEXT NOT NULL);"
      "CREATE INDEX IF NOT EXISTS ticks_by_time ON ticks(time_us);";
  if (Error e = exec(w, schema)) {
    sqlite3_close(w);
    return e;
  }
  int64_t last = 0;
  {
    // COALESCE turns the NULL of an empty table into 0, so the first tick then stored gets number
    // 1.
    Statement s(w, "SELECT COALESCE(MAX(seq), 0) FROM ticks");
    if (!s || sqlite3_step(s.get()) != SQLITE_ROW) {
      Error e = sqliteError(w, "cannot read " + file);
      sqlite3_close(w);
      return e;
    }
    last = sqlite3_column_int64(s.get(), 0);
  }
  // Opened last, because a read-only connection cannot create the file or its tables.
  auto reader = openConnection(file, SQLITE_OPEN_READONLY);
  if (reader.err) {
    sqlite3_close(w);
    return reader.err;
  }
  // The last part of the path becomes the symbol (ticks/XAUUSD gives XAUUSD), and the store now
  // owns both connections.
  return std::unique_ptr<TickStore>(
      new TickStore(w, reader.value.get(), dir.filename().string(), last));
}

TickStore::TickStore(sqlite3* writer, sqlite3* reader, std::string symbol, int64_t lastSeq)
    : writer_(writer), reader_(reader), symbol_(std::move(symbol)), lastSeq_(lastSeq) {}

TickStore::~TickStore() {
  // The writer closes last: the last connection to a WAL database checkpoints it, which a
  // read-only one cannot do.
  sqlite3_close(reader_);
  sqlite3_close(writer_);
}

int64_t TickStore::lastSeq() const {
  std::lock_guard lock(writeMu_);
  return lastSeq_;
}

Error TickStore::append(std::vector<Tick>& ticks) {
  std::lock_guard lock(writeMu_);
  if (ticks.empty()) return {};
  if (Error e = exec(writer_, "BEGIN")) return e;
  Statement insert(writer_,
                   "INSERT INTO ticks(seq, time_us, bid, ask, bid_size, ask_size, lp)"
                   " VALUES(?, ?, ?, ?, ?, ?, ?)");
  // Counts on a copy, so a failure leaves lastSeq_ alone: from 41, three ticks are stored as 42 to
  // 44, or none is and the next batch starts at 42 again.
  int64_t seq = lastSeq_;
  bool ok = static_cast<bool>(insert);
  for (size_t i = 0; ok && i < ticks.size(); ++i) {
    const Tick& t = ticks[i];
    sqlite3_stmt* s = insert.get();
    sqlite3_bind_int64(s, 1, ++seq);
    sqlite3_bind_int64(s, 2, t.timeUs);
    sqlite3_bind_double(s, 3, t.bid);
    sqlite3_bind_double(s, 4, t.ask);
    sqlite3_bind_double(s, 5, t.bidSize);
    sqlite3_bind_double(s, 6, t.askSize);
    sqlite3_bind_text(s, 7, t.lp.data(), static_cast<int>(t.lp.size()), SQLITE_TRANSIENT);
    ok = sqlite3_step(s) == SQLITE_DONE;
    // A stepped statement must be reset before it accepts new bindings for the next row.
    sqlite3_reset(s);
  }
  if (!ok || sqlite3_exec(writer_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    Error e = sqliteError(writer_, "cannot store ticks of " + symbol_);
    (void)exec(writer_, "ROLLBACK");
    return e;
  }
  // Only after the commit do the caller's ticks get their numbers, in the same order as the rows
  // were inserted.
  for (Tick& t : ticks) {
    t.seq = ++lastSeq_;
    t.symbol = symbol_;
  }
  return {};
}

fix::Result<std::vector<Tick>> TickStore::query(const TickRange& range) const {
  std::lock_guard lock(readMu_);
  // Newest first along the time index (which holds seq too): the latest few of a large store
  // are read without a sort.
  Statement s(reader_,
              "SELECT seq, time_us, bid, ask, bid_size, ask_size, lp FROM ticks"
              " WHERE time_us >= ? AND time_us < ? ORDER BY time_us DESC, seq DESC LIMIT ?");
  if (!s) return sqliteError(reader_, "cannot read ticks of " + symbol_);
  // A missing bound becomes the extreme of the type, so one statement serves open and closed
  // ranges alike.
  sqlite3_bind_int64(s.get(), 1, range.fromUs.value_or(INT64_MIN));
  sqlite3_bind_int64(s.get(), 2, range.toUs.value_or(INT64_MAX));
  sqlite3_bind_int(s.get(), 3, range.limit);
  std::vector<Tick> out;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    Tick t;
    t.seq = sqlite3_column_int64(s.get(), 0);
    t.symbol = symbol_;
    t.timeUs = sqlite3_column_int64(s.get(), 1);
    t.bid = sqlite3_column_double(s.get(), 2);
    t.ask = sqlite3_column_double(s.get(), 3);
    t.bidSize = sqlite3_column_double(s.get(), 4);
    t.askSize = sqlite3_column_double(s.get(), 5);
    const unsigned char* lp = sqlite3_column_text(s.get(), 6);
    t.lp = lp ? reinterpret_cast<const char*>(lp) : "";
    out.push_back(std::move(t));
  }
  if (rc != SQLITE_DONE) return sqliteError(reader_, "cannot read ticks of " + symbol_);
  // With times 10, 20, 30, 40 and a limit of 2, the rows arrive as 40, 30 and leave as 30, 40.
  std::reverse(out.begin(), out.end());
  return out;
}

fix::Result<int64_t> TickStore::trim(const Retention& retention, int64_t nowUs) {
  std::lock_guard lock(writeMu_);
  int64_t removed = 0;
  if (retention.maxAge.count() > 0) {
    Statement s(writer_, "DELETE FROM ticks WHERE time_us < ?");
    // With nowUs at 100,000,000 and a maxAge of 60 s the cutoff is 40,000,000; a tick at exactly
    // that time stays.
    const int64_t cutoff = nowUs - std::chrono::microseconds(retention.maxAge).count();
    if (s) sqlite3_bind_int64(s.get(), 1, cutoff);
    if (!s || sqlite3_step(s.get()) != SQLITE_DONE)
      return sqliteError(writer_, "cannot trim ticks of " + symbol_);
    removed += sqlite3_changes(writer_);
  }
  if (retention.maxTicks > 0) {
    // Sequence numbers have no holes but those trimmed before, so the newest maxTicks are
    // the ones above lastSeq - maxTicks.
    Statement s(writer_, "DELETE FROM ticks WHERE seq <= ?");
    // With lastSeq_ 1000 and maxTicks 300, numbers up to 700 go and 701 to 1000 stay. A store
    // still below the limit gets a bound under 1, which matches nothing.
    if (s) sqlite3_bind_int64(s.get(), 1, lastSeq_ - retention.maxTicks);
    if (!s || sqlite3_step(s.get()) != SQLITE_DONE)
      return sqliteError(writer_, "cannot trim ticks of " + symbol_);
    // This delete sees only what the age delete left, so no tick is counted twice.
    removed += sqlite3_changes(writer_);
  }
  return removed;
}

}  // namespace ticks
