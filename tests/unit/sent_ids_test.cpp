// The fingerprints of the ClOrdIDs sent: what is added is found, what is given back is gone
// (and takes nothing else with it), and memory stays bounded however many are added.
#include <gtest/gtest.h>

#include <string>

#include "orders/sent_ids.hpp"

namespace fix {
namespace {

std::string id(int i) {
  return "ORLEQ1-20261217-" + std::to_string(i);
}

// Many IDs in one table, every other one given back: the rest are all still found, since a
// slot emptied in the middle of a probe run must not cut the run short.
TEST(SentIDs, WhatIsGivenBackGoesAndNothingElse) {
  constexpr int kIDs = 50000;
  SentIDs sent;
  for (int i = 0; i < kIDs; ++i) ASSERT_TRUE(sent.insert(id(i))) << i;
  for (int i = 0; i < kIDs; ++i) EXPECT_FALSE(sent.insert(id(i))) << i;
  for (int i = 0; i < kIDs; i += 2) sent.erase(id(i));
  EXPECT_EQ(sent.size(), size_t(kIDs / 2));
  for (int i = 0; i < kIDs; ++i) ASSERT_EQ(sent.contains(id(i)), i % 2 == 1) << i;
  sent.erase("never added");
  EXPECT_EQ(sent.size(), size_t(kIDs / 2));
  ASSERT_TRUE(sent.insert(id(0)));
  EXPECT_TRUE(sent.contains(id(0)));
}

// Past two generations the oldest are forgotten whole; the latest generation's worth is always
// remembered, and the slots stay within the bound the header gives.
TEST(SentIDs, MemoryIsBoundedAndTheLatestAreKept) {
  constexpr size_t kGeneration = 4096;
  SentIDs sent(kGeneration);
  constexpr int kIDs = 100000;
  for (int i = 0; i < kIDs; ++i) {
    ASSERT_TRUE(sent.insert(id(i)));
    ASSERT_LE(sent.size(), 2 * kGeneration);
    ASSERT_LE(sent.slots(), 2 * 2 * kGeneration);
  }
  EXPECT_GE(sent.size(), kGeneration);
  for (int i = kIDs - int(kGeneration); i < kIDs; ++i) EXPECT_TRUE(sent.contains(id(i))) << i;
  EXPECT_FALSE(sent.contains(id(0)));
}

}  // namespace
}  // namespace fix
