/*
 * Reads and writes the keys of one JetStream bucket for callers that may be on different threads.
 * Each operation takes mu_, gets the handle from bucket(), makes one request and turns its status
 * into a result. The handle is made lazily: the first operation that gets an answer opens or
 * creates the bucket, and later ones reuse it. A failure on the way there is returned to the
 * caller, and the next operation tries again.
 */
#include "nats_kv.hpp"

#include <fmt/format.h>

#include "bus_connection.hpp"
#include "log.hpp"

namespace fix::service {

NatsKeyValue::NatsKeyValue(natsConnection* nc, BucketSettings settings)
    : nc_(nc), settings_(std::move(settings)) {}

NatsKeyValue::~NatsKeyValue() {
  if (kv_ != nullptr) kvStore_Destroy(kv_);
  if (js_ != nullptr) jsCtx_Destroy(js_);
}

// Time-outs keep their own code, so a caller can tell a missing answer from other failures.
Error NatsKeyValue::failed(std::string_view what, const std::string& key, natsStatus s) const {
  return Error::format(s == NATS_TIMEOUT ? ErrorCode::kTimeout : ErrorCode::kIO, "{} {}/{}: {}",
                       what, settings_.name, key, natsErrorText(s));
}

// Callers hold mu_, which guards js_ and kv_. Each handle is kept once made, so a retry after a
// failed lookup reuses the JetStream context.
Result<kvStore*> NatsKeyValue::bucket() {
  if (kv_ != nullptr) return kv_;
  if (js_ == nullptr) {
    jsOptions o;
    jsOptions_Init(&o);
    o.Wait = settings_.requestTimeout.count();
    if (natsStatus s = natsConnection_JetStream(&js_, nc_, &o); s != NATS_OK)
      return Error::format(ErrorCode::kIO, "JetStream context: {}", natsErrorText(s));
  }
  natsStatus s = js_KeyValue(&kv_, js_, settings_.name.c_str());
  if (s == NATS_OK) return kv_;
  if (s != NATS_NOT_FOUND)
    return Error::format(s == NATS_TIMEOUT ? ErrorCode::kTimeout : ErrorCode::kIO, "bucket {}: {}",
                         settings_.name, natsErrorText(s));
  // Only a definite "not found" leads here; after a time-out the bucket may well exist, so that is
  // returned as an error instead.
  kvConfig cfg;
  kvConfig_Init(&cfg);
  cfg.Bucket = settings_.name.c_str();
  // One value is kept per key: the latest.
  cfg.History = 1;
  cfg.Replicas = settings_.replicas;
  cfg.StorageType = js_FileStorage;
  // The library takes the expiry in nanoseconds: 5000 ms becomes 5000000000, and 0 leaves keys
  // without expiry.
  cfg.TTL = std::chrono::duration_cast<std::chrono::nanoseconds>(settings_.ttl).count();
  s = js_CreateKeyValue(&kv_, js_, &cfg);
  if (s != NATS_OK) {
    // Keeps the cached handle empty, so the next operation looks the bucket up again.
    kv_ = nullptr;
    return Error::format(ErrorCode::kIO, "cannot create bucket {}: {}", settings_.name,
                         natsErrorText(s));
  }
  logf("[FAILOVER] Created bucket {} ({} replicas{})", settings_.name, settings_.replicas,
       settings_.ttl.count() > 0 ? fmt::format(", keys expire after {} ms", settings_.ttl.count())
                                 : std::string());
  return kv_;
}

Result<std::optional<KvEntry>> NatsKeyValue::get(const std::string& key) {
  std::lock_guard lock(mu_);
  Result<kvStore*> kv = bucket();
  if (kv.err) return kv.err;
  kvEntry* e = nullptr;
  natsStatus s = kvStore_Get(&e, kv.value.get(), key.c_str());
  // An absent key is an answer, not an error: the result is an empty optional.
  if (s == NATS_NOT_FOUND) return std::optional<KvEntry>();
  if (s != NATS_OK) return failed("get", key, s);
  // The value is copied by its length, not up to a zero byte, and before the entry that owns it is
  // destroyed.
  const char* data = static_cast<const char*>(kvEntry_Value(e));
  KvEntry out{std::string(data != nullptr ? data : "", static_cast<size_t>(kvEntry_ValueLen(e))),
              kvEntry_Revision(e)};
  kvEntry_Destroy(e);
  return std::optional<KvEntry>(std::move(out));
}

Result<uint64_t> NatsKeyValue::create(const std::string& key, const std::string& value) {
  std::lock_guard lock(mu_);
  Result<kvStore*> kv = bucket();
  if (kv.err) return kv.err;
  uint64_t rev = 0;
  natsStatus s = kvStore_Create(&rev, kv.value.get(), key.c_str(), value.data(),
                                static_cast<int>(value.size()));
  if (s != NATS_OK) return failed("create", key, s);
  return rev;
}

Result<uint64_t> NatsKeyValue::update(const std::string& key, const std::string& value,
                                      uint64_t revision) {
  std::lock_guard lock(mu_);
  Result<kvStore*> kv = bucket();
  if (kv.err) return kv.err;
  uint64_t rev = 0;
  // The server writes only if `revision` is still the key's latest, so a writer holding an older
  // one gets an error.
  natsStatus s = kvStore_Update(&rev, kv.value.get(), key.c_str(), value.data(),
                                static_cast<int>(value.size()), revision);
  if (s != NATS_OK) return failed("update", key, s);
  return rev;
}

Error NatsKeyValue::put(const std::string& key, const std::string& value) {
  std::lock_guard lock(mu_);
  Result<kvStore*> kv = bucket();
  if (kv.err) return kv.err;
  uint64_t rev = 0;
  natsStatus s =
      kvStore_Put(&rev, kv.value.get(), key.c_str(), value.data(), static_cast<int>(value.size()));
  if (s != NATS_OK) return failed("put", key, s);
  return {};
}

}  // namespace fix::service
