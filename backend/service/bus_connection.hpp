// The service's one connection to NATS: made from the [nats] settings (servers, credentials,
// TLS), reconnecting for ever, and the JetStream streams the records go to, created when absent
// and never deleted or re-created.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include <nats/nats.h>

#include "bus_settings.hpp"
#include "fixgw/error.hpp"

namespace fix::service {

class BusConnection {
 public:
  // Starts connecting; a server that is not there yet is tried again in the background.
  static Result<std::unique_ptr<BusConnection>> open(const NatsSettings& settings);
  ~BusConnection();
  BusConnection(const BusConnection&) = delete;
  BusConnection& operator=(const BusConnection&) = delete;

  natsConnection* nc() const { return nc_; }
  bool connected() const;
  // Creates each stream that is absent, with the settings' replicas and limits; a stream that
  // exists is left as it is. Done once; until then each call tries again.
  Error ensureStreams();
  bool streamsReady() const { return streamsReady_.load(); }
  // A JetStream context whose asynchronous publishes report to `onAck` with `closure`.
  Result<jsCtx*> newContext(jsPubAckHandler onAck, void* closure);
  const NatsSettings& settings() const { return settings_; }

 private:
  explicit BusConnection(const NatsSettings& settings) : settings_(settings) {}
  Error ensureStream(jsCtx* js, const std::string& name, std::vector<std::string> subjects,
                     std::chrono::seconds maxAge);

  NatsSettings settings_;
  natsConnection* nc_ = nullptr;
  std::mutex streamsMu_;
  std::atomic<bool> streamsReady_{false};
};

// The text of a NATS status, with the last error the library noted.
std::string natsErrorText(natsStatus s);

}  // namespace fix::service
