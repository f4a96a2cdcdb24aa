// The key/value operations the failover needs, behind an interface so that its logic runs
// against an in-memory store in tests; the product's is a JetStream KV bucket (nats_kv.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "fixgw/error.hpp"

namespace fix::service {

struct KvEntry {
  std::string value;
  uint64_t revision = 0;
};

class KeyValue {
 public:
  virtual ~KeyValue() = default;
  // The key's value; nullopt when it is absent; an error when no answer came in time.
  virtual Result<std::optional<KvEntry>> get(const std::string& key) = 0;
  // Writes the key only when it is absent, and returns its revision. An error says it did not
  // happen, or that no answer came: the key may then be there, written by this call.
  virtual Result<uint64_t> create(const std::string& key, const std::string& value) = 0;
  // Writes the key over `revision`, its revision last seen.
  virtual Result<uint64_t> update(const std::string& key, const std::string& value,
                                  uint64_t revision) = 0;
  virtual Error put(const std::string& key, const std::string& value) = 0;
};

}  // namespace fix::service
