// Where the gateway's sessions hand their records and events in the service: each session's
// lane to the bus. As the durable sink it holds the reader until a read's records are
// acknowledged or spilled; as the event handler it publishes logons and logouts.
#pragma once

#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "bus_connection.hpp"
#include "fixgw/event_handler.hpp"
#include "fixgw/event_sink.hpp"
#include "metrics.hpp"
#include "session_lane.hpp"

namespace fix::service {

class BusSink final : public DurableSink, public EventHandler {
 public:
  BusSink(BusConnection& bus, BusMetrics& metrics) : bus_(bus), metrics_(metrics) {}
  // One lane per session, each started (its spill file opened).
  Error start(const std::vector<std::string>& sessionIDs);
  // Records still waiting for room in a full spill file give up, unsaved; the lanes' recovery
  // ends.
  void stop();

  bool takeDurably(const std::string& sessionID, std::span<const SourcedRecord> records,
                   std::stop_token stop) override;
  void onLogon(const std::string& sessionID) override;
  void onLogout(const std::string& sessionID, const std::string& reason) override;
  // A connection attempt of a supervised session failed.
  void connectFailed(const std::string& sessionID, const std::string& reason);

  bool anyRecovering() const;
  // Whether the session's lane is in recovery: records it took meanwhile may be only spilled.
  bool recovering(const std::string& sessionID) const;
  uint64_t acknowledged(const std::string& sessionID) const;

 private:
  void event(const std::string& sessionID, std::string_view type, std::string_view reason);
  SessionLane* lane(const std::string& sessionID) const;

  BusConnection& bus_;
  BusMetrics& metrics_;
  std::map<std::string, std::unique_ptr<SessionLane>> lanes_;
  std::stop_source stopping_;
};

}  // namespace fix::service
