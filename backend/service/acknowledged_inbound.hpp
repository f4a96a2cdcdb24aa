// With [failover]: the durable sink in front of the bus sink that tells each session's fence
// how far its inbound records are acknowledged by JetStream. Records that were only spilled
// (the lane in recovery) do not count: a spill file stays on this machine.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "bus_sink.hpp"
#include "session_fence.hpp"

namespace fix::service {

class AcknowledgedInbound final : public DurableSink {
 public:
  AcknowledgedInbound(std::shared_ptr<BusSink> sink,
                      const std::map<std::string, std::shared_ptr<SessionFence>>& fences)
      : sink_(std::move(sink)), fences_(fences) {}

  bool takeDurably(const std::string& sessionID, std::span<const SourcedRecord> records,
                   std::stop_token stop) override {
    if (!sink_->takeDurably(sessionID, records, stop)) return false;
    // Out of recovery after the take: whatever it spilled meanwhile has been republished.
    if (records.empty() || sink_->recovering(sessionID)) return true;
    if (auto it = fences_.find(sessionID); it != fences_.end())
      it->second->acknowledgedInbound(records.back().inSeq);
    return true;
  }

 private:
  const std::shared_ptr<BusSink> sink_;
  // Filled while the gateway is made, read only after.
  const std::map<std::string, std::shared_ptr<SessionFence>>& fences_;
};

}  // namespace fix::service
