// A JetStream KV bucket as a KeyValue: opened, or created with its settings when absent, at
// the first operation that finds the servers answering; every request waits at most the
// connection's request time-out.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include <nats/nats.h>

#include "key_value.hpp"

namespace fix::service {

struct BucketSettings {
  std::string name;
  int replicas = 1;
  std::chrono::milliseconds ttl{0};  // 0: keys never expire
  std::chrono::milliseconds requestTimeout{2000};
};

class NatsKeyValue final : public KeyValue {
 public:
  NatsKeyValue(natsConnection* nc, BucketSettings settings);
  ~NatsKeyValue() override;
  NatsKeyValue(const NatsKeyValue&) = delete;
  NatsKeyValue& operator=(const NatsKeyValue&) = delete;

  Result<std::optional<KvEntry>> get(const std::string& key) override;
  Result<uint64_t> create(const std::string& key, const std::string& value) override;
  Result<uint64_t> update(const std::string& key, const std::string& value,
                          uint64_t revision) override;
  Error put(const std::string& key, const std::string& value) override;

 private:
  // The bucket, opened or created; an error while the servers do not answer.
  Result<kvStore*> bucket();
  Error failed(std::string_view what, const std::string& key, natsStatus s) const;

  natsConnection* nc_;
  BucketSettings settings_;
  std::mutex mu_;
  jsCtx* js_ = nullptr;
  kvStore* kv_ = nullptr;
};

}  // namespace fix::service
