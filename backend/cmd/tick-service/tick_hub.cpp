/*
 * Stores published ticks per symbol and passes on to the listeners only those that were stored.
 * publish groups a batch by symbol, appends each group to its TickStore, trims when due and then
 * calls the listeners; query and lastSeq read the same stores. storesMu_ guards the map of stores,
 * listenersMu_ the listeners and the feed state. Neither is held while a listener runs or a store
 * is appended to, read or trimmed.
 */
#include "tick_hub.hpp"

#include <algorithm>
#include <system_error>

#include "log.hpp"

namespace ticks {

namespace {
// Retention is applied at most this often, on the publishing thread.
constexpr int64_t kTrimIntervalUs = 60'000'000;
}  // namespace

TickHub::TickHub(std::filesystem::path root, Retention retention, Clock now)
    : root_(std::move(root)), retention_(retention), now_(std::move(now)) {}

int64_t TickHub::systemClock() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The map keeps ownership of the store, and nothing here erases an entry, so the pointer stays
// good after the lock is released.
TickStore* TickHub::store(const std::string& symbol, bool create) {
  if (!usableSymbol(symbol)) return nullptr;
  // Held while opening too, so that two threads cannot both open the same symbol's store.
  std::lock_guard lock(storesMu_);
  auto it = stores_.find(symbol);
  if (it != stores_.end()) return it->second.get();
  const std::filesystem::path dir = root_ / symbol;
  std::error_code ec;
  // Keeps a query for a symbol never stored from opening a store for it.
  if (!create && !std::filesystem::exists(dir / "ticks.db", ec)) return nullptr;
  auto opened = TickStore::open(dir);
  if (opened.err) {
    fix::logf("tick-service: cannot open the store of {}: {}", symbol, opened.err.message());
    return nullptr;
  }
  return stores_.emplace(symbol, std::move(opened.value).get()).first->second.get();
}

fix::Error TickHub::publish(std::vector<Tick> ticks) {
  // Per symbol in arrival order; the symbols in order of first appearance.
  std::vector<std::pair<std::string, std::vector<Tick>>> bySymbol;
  // Ticks A1, B1, A2 become groups A: A1, A2 and B: B1, so listeners get A1, A2, B1.
  for (Tick& t : ticks) {
    auto it = std::find_if(bySymbol.begin(), bySymbol.end(),
                           [&](const auto& group) { return group.first == t.symbol; });
    if (it == bySymbol.end()) it = bySymbol.insert(bySymbol.end(), {t.symbol, {}});
    it->second.push_back(std::move(t));
  }
  auto stored = std::make_shared<std::vector<Tick>>();
  fix::Error failed;
  for (auto& [symbol, group] : bySymbol) {
    TickStore* s = store(symbol, true);
    if (s == nullptr) {
      fix::logf("tick-service: dropped {} ticks of {}: no store for that symbol", group.size(),
                symbol);
      // Only the first failure is returned and the other symbols carry on, so an error does not
      // mean that nothing was stored.
      if (!failed) failed = fix::Error::format(fix::ErrorCode::kIO, "no store for {}", symbol);
      continue;
    }
    if (fix::Error e = s->append(group)) {
      fix::logf("tick-service: dropped {} ticks of {}: {}", group.size(), symbol, e.message());
      if (!failed) failed = std::move(e);
      continue;
    }
    stored->insert(stored->end(), std::make_move_iterator(group.begin()),
                   std::make_move_iterator(group.end()));
  }
  trimIfDue();
  if (stored->empty()) return failed;
  std::vector<std::shared_ptr<TickListener>> listeners;
  {
    std::lock_guard lock(listenersMu_);
    // Calling from a copy lets a listener add or remove listeners without deadlock and keeps each
    // alive for its call. One removed meanwhile may still get this batch.
    listeners = listeners_;
  }
  const TickBatch batch = std::move(stored);
  for (const auto& l : listeners) l->onTicks(batch);
  return failed;
}

void TickHub::trimIfDue() {
  if (retention_.maxAge.count() <= 0 && retention_.maxTicks <= 0) return;
  const int64_t now = now_();
  // After a trim at 100,000,000, a publish at 159,999,999 returns here and one at 160,000,000
  // trims.
  if (now - lastTrimUs_ < kTrimIntervalUs) return;
  // Set before the work, so a failed trim also waits out the interval.
  lastTrimUs_ = now;
  std::vector<std::pair<std::string, TickStore*>> all;
  {
    std::lock_guard lock(storesMu_);
    for (auto& [symbol, s] : stores_) all.emplace_back(symbol, s.get());
  }
  for (auto& [symbol, s] : all) {
    auto removed = s->trim(retention_, now);
    if (removed.err)
      fix::logf("tick-service: {}", removed.err.message());
    else if (*removed.value > 0)
      fix::logf("tick-service: removed {} old ticks of {}", *removed.value, symbol);
  }
}

fix::Result<std::vector<Tick>> TickHub::query(const std::string& symbol, const TickRange& range) {
  TickStore* s = store(symbol, false);
  // No store gives an empty answer rather than an error, even when opening it failed, which is
  // only logged.
  if (s == nullptr) return std::vector<Tick>{};
  return s->query(range);
}

int64_t TickHub::lastSeq(const std::string& symbol) {
  TickStore* s = store(symbol, false);
  return s ? s->lastSeq() : 0;
}

void TickHub::addListener(const std::shared_ptr<TickListener>& listener) {
  std::lock_guard lock(listenersMu_);
  listeners_.push_back(listener);
}

void TickHub::removeListener(const TickListener* listener) {
  std::lock_guard lock(listenersMu_);
  std::erase_if(listeners_, [&](const auto& l) { return l.get() == listener; });
}

void TickHub::setFeedState(const std::string& state) {
  std::vector<std::shared_ptr<TickListener>> listeners;
  {
    std::lock_guard lock(listenersMu_);
    if (feedState_ == state) return;
    feedState_ = state;
    // Copied under the same lock that sets the state, so a listener added later misses this call
    // but finds the new state in feedState().
    listeners = listeners_;
  }
  fix::logf("tick-service: feed {}", state);
  for (const auto& l : listeners) l->onFeedState(state);
}

std::string TickHub::feedState() const {
  std::lock_guard lock(listenersMu_);
  return feedState_;
}

}  // namespace ticks
