// Ticks from the bus: a durable JetStream consumer on the market data stream, so that a
// restarted service goes on from the first record it had not yet stored.
#pragma once

#include <memory>
#include <string>

#include "tick_hub.hpp"

namespace ticks {

struct BusSettings {
  std::string url;  // nats://127.0.0.1:4222
  std::string stream = "FIXGW_MD";
  std::string durable = "tick-service";
  std::string subjectPrefix = "fixgw";
};

// Runs on a thread of its own from construction; connects (and reconnects) by itself, and
// makes the stream and the consumer when they are missing. A record is acknowledged once its
// tick is stored (or, when it is not a usable quote, logged and passed over).
class BusSource {
 public:
  BusSource(BusSettings settings, TickHub& hub);
  ~BusSource();
  BusSource(const BusSource&) = delete;
  BusSource& operator=(const BusSource&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ticks
