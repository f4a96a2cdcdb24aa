/*
 * Routes what each session produces to that session's lane, encoded as bus messages on the way.
 * start fills the lane map and the other methods read it without a lock, so start has to finish
 * before sessions call in. One stop source, shared by the sessions, is passed along with what they
 * hand over, so that stopping the service also ends their waits.
 */
#include "bus_sink.hpp"

#include <chrono>

#include "log.hpp"

namespace fix::service {

Error BusSink::start(const std::vector<std::string>& sessionIDs) {
  for (const std::string& id : sessionIDs) {
    auto lane = std::make_unique<SessionLane>(id, bus_, metrics_);
    // Returns at the first failure: lanes started before it stay in the map, the failing one is
    // destroyed here, and later ids are not tried.
    if (Error e = lane->start()) return Error::wrap(e, "session {}: {}", id, e);
    lanes_.emplace(id, std::move(lane));
  }
  return {};
}

void BusSink::stop() {
  // Requested before the lanes are stopped one by one, so their waiting takes already see it. A
  // stop source cannot be reset, so anything taken later carries a stopped token too.
  stopping_.request_stop();
  for (auto& [id, lane] : lanes_) lane->stop();
}

SessionLane* BusSink::lane(const std::string& sessionID) const {
  auto it = lanes_.find(sessionID);
  return it == lanes_.end() ? nullptr : it->second.get();
}

bool BusSink::takeDurably(const std::string& sessionID, std::span<const SourcedRecord> records,
                          std::stop_token stop) {
  SessionLane* l = lane(sessionID);
  // A session without a lane has nowhere to put its records; true keeps its reader from being told
  // that they were not taken.
  if (l == nullptr) return true;
  const std::string& prefix = bus_.settings().subjectPrefix;
  std::vector<BusMessage> messages;
  messages.reserve(records.size());
  for (const SourcedRecord& r : records)
    messages.push_back(encodeRecord(prefix, sessionID, *r.record, r.inSeq, r.index));
  // Either the session or the service stopping ends a wait for room.
  std::stop_source both;
  // If a token is already stopped, its callback runs inside this constructor, and take starts with
  // a stopped token. The callbacks refer to `both`, so they must be declared after it and thus
  // destroyed before it.
  std::stop_callback a(stop, [&] { both.request_stop(); });
  std::stop_callback b(stopping_.get_token(), [&] { both.request_stop(); });
  return l->take(std::move(messages), both.get_token());
}

// Sends one event through the lane that also carries the session's records. There is no session
// token here, so only the service's stop ends a wait, and callers are not told whether the event
// was taken.
void BusSink::event(const std::string& sessionID, std::string_view type, std::string_view reason) {
  SessionLane* l = lane(sessionID);
  if (l == nullptr) return;
  const int64_t n = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  std::vector<BusMessage> one;
  one.push_back(encodeEvent(bus_.settings().subjectPrefix, sessionID, type, reason, n));
  (void)l->take(std::move(one), stopping_.get_token());
}

void BusSink::onLogon(const std::string& sessionID) {
  event(sessionID, "logon", "");
}
void BusSink::onLogout(const std::string& sessionID, const std::string& reason) {
  event(sessionID, "logout", reason);
}
void BusSink::connectFailed(const std::string& sessionID, const std::string& reason) {
  event(sessionID, "connectFailed", reason);
}

bool BusSink::anyRecovering() const {
  for (const auto& [id, lane] : lanes_)
    if (lane->recovering()) return true;
  return false;
}

bool BusSink::recovering(const std::string& sessionID) const {
  SessionLane* l = lane(sessionID);
  return l != nullptr && l->recovering();
}

uint64_t BusSink::acknowledged(const std::string& sessionID) const {
  SessionLane* l = lane(sessionID);
  return l == nullptr ? 0 : l->acknowledged();
}

}  // namespace fix::service
