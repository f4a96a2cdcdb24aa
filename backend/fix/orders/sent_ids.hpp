// The ClOrdIDs a session has sent, kept as 64-bit fingerprints so that a caller's ClOrdID can be
// refused when it went out before, long after its order has left the order table. Two
// generations of an open-addressing table: the newest `generation` IDs at least are always
// remembered, and when the newer generation is full the older one is dropped whole, so memory
// stays bounded however long the session runs. A table is at most half full: 16 to 32 bytes per
// ID remembered, at most 2 x 2 x 8 x `generation` bytes in all. Two different IDs with the same
// fingerprint (about n^2 / 2^65 for n IDs) make the second one refused, never a repeat sent.
// Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace fix {

class SentIDs {
 public:
  // 2^21: over two million orders remembered, at most 64 MiB, 16 KiB for the first thousand.
  static constexpr size_t kGeneration = size_t(1) << 21;

  explicit SentIDs(size_t generation = kGeneration);

  // Adds `id`; false when it was there already.
  bool insert(std::string_view id);
  // Forgets `id` again (a request that never went out under it).
  void erase(std::string_view id);
  bool contains(std::string_view id) const;
  // IDs remembered now, and the slots that hold them (both generations).
  size_t size() const { return newer_.count + older_.count; }
  size_t slots() const { return newer_.slots.size() + older_.slots.size(); }

 private:
  // Linear probing over a power-of-two array; 0 marks an empty slot, so no fingerprint is 0.
  struct Table {
    std::vector<uint64_t> slots;
    size_t count = 0;
    // The slot holding `fp`, or the empty one where it would go; `slots` is not empty.
    size_t find(uint64_t fp) const;
    bool contains(uint64_t fp) const { return !slots.empty() && slots[find(fp)] == fp; }
    void insertNew(uint64_t fp);
    bool erase(uint64_t fp);
  };

  const size_t generation_;
  Table newer_;
  Table older_;
};

}  // namespace fix
