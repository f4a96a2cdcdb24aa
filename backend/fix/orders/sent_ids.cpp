// The fingerprint tables of the IDs sent.
#include "orders/sent_ids.hpp"

#include <algorithm>
#include <functional>

namespace fix {

namespace {

// std::hash of a string is a 64-bit MurmurHash here; the fingerprints never leave the process,
// so no hash that stays the same across builds is needed.
uint64_t fingerprint(std::string_view id) {
  const uint64_t h = std::hash<std::string_view>{}(id);
  return h == 0 ? 1 : h;
}

// The slot where a fingerprint's probe starts: its bits mixed once more, since a table of 2^k
// slots would otherwise see only the low k bits.
size_t home(uint64_t fp, size_t mask) {
  return static_cast<size_t>((fp * 0x9E3779B97F4A7C15ull) >> 32 ^ fp) & mask;
}

constexpr size_t kFirstSlots = 2048;

}  // namespace

size_t SentIDs::Table::find(uint64_t fp) const {
  const size_t mask = slots.size() - 1;
  size_t i = home(fp, mask);
  while (slots[i] != 0 && slots[i] != fp) i = (i + 1) & mask;
  return i;
}

void SentIDs::Table::insertNew(uint64_t fp) {
  if (slots.empty() || (count + 1) * 2 > slots.size()) {
    std::vector<uint64_t> old(std::max(kFirstSlots, slots.size() * 2), 0);
    old.swap(slots);
    for (uint64_t f : old)
      if (f != 0) slots[find(f)] = f;
  }
  slots[find(fp)] = fp;
  ++count;
}

bool SentIDs::Table::erase(uint64_t fp) {
  if (slots.empty()) return false;
  const size_t mask = slots.size() - 1;
  size_t hole = find(fp);
  if (slots[hole] != fp) return false;
  slots[hole] = 0;
  --count;
  // Backward shift: every later entry of the run whose probe passed the hole moves into it, so
  // that no lookup stops early at the new gap.
  for (size_t i = (hole + 1) & mask; slots[i] != 0; i = (i + 1) & mask) {
    const size_t start = home(slots[i], mask);
    // Whether `start` lies cyclically in (hole, i]: then the entry stays where it is.
    const bool stays = hole <= i ? (hole < start && start <= i) : (hole < start || start <= i);
    if (stays) continue;
    slots[hole] = slots[i];
    slots[i] = 0;
    hole = i;
  }
  return true;
}

SentIDs::SentIDs(size_t generation) : generation_(std::max<size_t>(generation, 1)) {}

bool SentIDs::insert(std::string_view id) {
  const uint64_t fp = fingerprint(id);
  if (newer_.contains(fp) || older_.contains(fp)) return false;
  if (newer_.count >= generation_) {
    older_ = std::move(newer_);
    newer_ = Table{};
  }
  newer_.insertNew(fp);
  return true;
}

void SentIDs::erase(std::string_view id) {
  const uint64_t fp = fingerprint(id);
  if (!newer_.erase(fp)) older_.erase(fp);
}

bool SentIDs::contains(std::string_view id) const {
  const uint64_t fp = fingerprint(id);
  return newer_.contains(fp) || older_.contains(fp);
}

}  // namespace fix
