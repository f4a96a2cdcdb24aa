// Where ticks meet: the feed publishes them, the hub stores them per symbol and hands them,
// numbered, to the live listeners; the API reads the stores through it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fixgw/error.hpp"
#include "tick.hpp"
#include "tick_store.hpp"

namespace ticks {

using TickBatch = std::shared_ptr<const std::vector<Tick>>;

// Called on the publishing thread: must hand the work on and return at once.
class TickListener {
 public:
  virtual ~TickListener() = default;
  virtual void onTicks(const TickBatch& batch) = 0;
  virtual void onFeedState(const std::string& state) = 0;
};

class TickHub {
 public:
  using Clock = std::function<int64_t()>;  // microseconds since the epoch
  TickHub(std::filesystem::path root, Retention retention, Clock now = systemClock);

  // Stores the ticks (each symbol's in one transaction), then hands those stored to every
  // listener. Ticks of a symbol that cannot be stored are logged and left out; the others go
  // on. The error is the first store's that failed (a full disk, say), so that a caller that
  // can have the ticks again (the bus) asks for them again.
  fix::Error publish(std::vector<Tick> ticks);
  // A symbol never stored has no ticks: an empty list, and no folder is made for it.
  fix::Result<std::vector<Tick>> query(const std::string& symbol, const TickRange& range);
  // The sequence number of the symbol's latest tick, 0 when it has none.
  int64_t lastSeq(const std::string& symbol);

  void addListener(const std::shared_ptr<TickListener>& listener);
  void removeListener(const TickListener* listener);

  void setFeedState(const std::string& state);
  std::string feedState() const;

  static int64_t systemClock();

 private:
  // nullptr when the symbol has no store and `create` is false, or its store failed to open.
  TickStore* store(const std::string& symbol, bool create);
  void trimIfDue();

  const std::filesystem::path root_;
  const Retention retention_;
  const Clock now_;
  std::mutex storesMu_;
  std::map<std::string, std::unique_ptr<TickStore>> stores_;
  int64_t lastTrimUs_ = 0;
  mutable std::mutex listenersMu_;
  std::vector<std::shared_ptr<TickListener>> listeners_;
  std::string feedState_ = "starting";
};

}  // namespace ticks
