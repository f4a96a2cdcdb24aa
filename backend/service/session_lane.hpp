// One session's way to the bus. While JetStream takes the records, each read's records are
// published asynchronously and the reader waits (at most the ack wait) for their
// acknowledgements. A record that is not acknowledged in time puts the lane in recovery: from
// then on quotes are conflated per symbol (the latest kept, the rest counted) and every other
// record is written to the session's spill file, until a background task finds JetStream back,
// republishes the spilled records in their order, then the conflated quotes, and the lane goes
// back to publishing. Republished records keep their Msg-Id, so the stream drops copies it
// already holds. A full spill file holds the reader (and so the session) until there is room.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nats/nats.h>

#include "bus_connection.hpp"
#include "metrics.hpp"
#include "record_json.hpp"
#include "spill_file.hpp"

namespace fix::service {

class SessionLane {
 public:
  SessionLane(std::string sessionID, BusConnection& bus, BusMetrics& metrics);
  ~SessionLane();
  SessionLane(const SessionLane&) = delete;
  SessionLane& operator=(const SessionLane&) = delete;

  // Opens the spill file (a lane with spilled records starts in recovery) and the JetStream
  // context, and starts the recovery task.
  Error start();
  // Returns once every message is acknowledged, spilled or (a quote) conflated; false when
  // `stop` is requested while the spill file is full.
  bool take(std::vector<BusMessage> messages, std::stop_token stop);
  bool recovering() const;
  // Records of this session published and acknowledged.
  uint64_t acknowledged() const { return acknowledged_.load(); }
  // Ends the recovery task; what is still spilled stays in the file for the next start.
  void stop();

 private:
  struct InFlight {
    std::chrono::steady_clock::time_point sent;
    bool marketData = false;
    size_t index = 0;  // in the run being published
  };
  enum class Kept { kKept, kBusBack, kStopped };
  static void onAck(jsCtx* js, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure);
  // Publishes `messages` and waits for their acknowledgements; the indexes of those that were
  // not acknowledged, in order.
  std::vector<size_t> publish(const std::vector<BusMessage>& messages);
  // Keeps messages from `first` on while the bus is down; false when `stop` came while the
  // spill file was full. Called with mu_ held by `lock`.
  // kBusBack: the lane left recovery meanwhile, and `messages` holds what is still to publish.
  Kept keep(std::vector<BusMessage>& messages, std::unique_lock<std::mutex>& lock,
            const std::stop_token& stop);
  void enterRecoveryLocked(std::string_view why);
  void recover(std::stop_token stop);
  // One pass: republishes the spill file and the conflated quotes; true when the lane is back.
  bool replay();
  StreamCounters& countersOf(bool marketData) { return marketData ? metrics_.md : metrics_.exec; }

  const std::string session_;
  BusConnection& bus_;
  BusMetrics& metrics_;
  jsCtx* js_ = nullptr;
  jsPubOptions pubOptions_{};

  // Held by whoever publishes (the reader, or the recovery task) and while the state changes.
  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  bool recovering_ = false;
  bool fullSaid_ = false;
  SpillFile spill_;
  std::map<std::string, BusMessage> conflated_;  // by subject: one per symbol
  uint64_t conflatedThisEpisode_ = 0, droppedThisEpisode_ = 0;

  std::mutex ackMu_;
  std::condition_variable acked_;
  // The run being published: its messages by the library's message, and each one's outcome
  // (0 waiting, 1 acknowledged, 2 failed). One run at a time: the reader publishes only while
  // the lane is not recovering, the recovery task only while it is.
  std::unordered_map<const natsMsg*, InFlight> inFlight_;
  std::vector<char> outcomes_;
  size_t waiting_ = 0;

  std::atomic<uint64_t> acknowledged_{0};
  std::jthread recovery_;
};

}  // namespace fix::service
