// The outstanding inbound gaps: merged, split by what arrives, bounded, and read back from a file
// whatever it holds.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "store/gap_file.hpp"
#include "test_support.hpp"

namespace fix {
namespace {

std::string shown(const GapFile& gaps) {
  std::string out;
  for (SeqRange r : gaps.ranges())
    out += fmt::format("{}{}-{}", out.empty() ? "" : ",", r.first, r.last);
  return out;
}

class Gaps : public ::testing::Test {
 protected:
  std::string path() const { return dir.file("ORLEQ1.gaps"); }
  test::TempDir dir;
};

TEST_F(Gaps, MergedSplitAndSettled) {
  struct Step {
    const char* label;
    std::function<Error(GapFile&)> change;
    std::string after;
    std::string saved = {};  // when the file names more
  };
  const std::vector<Step> steps = {
      {"a gap",
       [](GapFile& g) {
         return g.add({5, 9});
       },
       "5-9"},
      {"another",
       [](GapFile& g) {
         return g.add({20, 22});
       },
       "5-9,20-22"},
      {"touching the first",
       [](GapFile& g) {
         return g.add({10, 12});
       },
       "5-12,20-22"},
      {"overlapping both",
       [](GapFile& g) {
         return g.add({11, 20});
       },
       "5-22"},
      {"one number arrives",
       [](GapFile& g) {
         return g.fill({7, 7});
       },
       "5-6,8-22"},
      {"a gap fill",
       [](GapFile& g) {
         return g.fill({8, 15});
       },
       "5-6,16-22", "5-6,8-22"},
      {"the first range filled",
       [](GapFile& g) {
         return g.fill({5, 6});
       },
       "16-22"},
      {"something outside",
       [](GapFile& g) {
         return g.fill({30, 40});
       },
       "16-22"},
      {"a reset below 17", [](GapFile& g) { return g.settleBelow(17); }, "17-22"},
      {"a reset of the numbers", [](GapFile& g) { return g.clear(); }, ""},
  };
  GapFile gaps(path(), localFileSystem());
  ASSERT_FALSE(gaps.load());
  for (const Step& s : steps) {
    SCOPED_TRACE(s.label);
    ASSERT_FALSE(s.change(gaps));
    EXPECT_EQ(shown(gaps), s.after);
    // The file says the same (or, after a range only shrank, names at most a few numbers
    // more), or is gone when nothing is outstanding.
    GapFile again(path(), localFileSystem());
    ASSERT_FALSE(again.load());
    EXPECT_EQ(shown(again), s.saved.empty() ? s.after : s.saved);
    EXPECT_EQ(std::filesystem::exists(path()), !s.after.empty());
  }
}

// However many gaps a counterparty makes, the list stays small: the two closest merge.
TEST_F(Gaps, Bounded) {
  GapFile gaps(path(), localFileSystem());
  for (int64_t i = 0; i < 200; ++i) ASSERT_FALSE(gaps.add({i * 10 + 1, i * 10 + 2}));
  const std::vector<SeqRange> ranges = gaps.ranges();
  ASSERT_EQ(ranges.size(), GapFile::kMaxRanges);
  // Nothing asked for is lost: the ranges still cover every gap.
  EXPECT_EQ(ranges.front().first, 1);
  EXPECT_EQ(ranges.back().last, 1992);
  EXPECT_LE(test::readFile(path()).size(), GapFile::kMaxFileBytes);
}

TEST_F(Gaps, WhatAFileHolds) {
  struct Case {
    const char* label;
    std::function<void()> plant;
    std::string ranges;
    std::string error;  // empty: loads
  };
  const std::vector<Case> cases = {
      {"none", [] {}, "", ""},
      {"lines that are not ranges",
       [&] { test::writeFile(path(), "3-4\nabc\n9-7\n-5-6\n12-12\n0-2\n7-"); }, "3-4,12-12", ""},
      {"too long", [&] { test::writeFile(path(), std::string(GapFile::kMaxFileBytes + 1, '1')); },
       "", "read " + path() + ": longer than 65536 bytes"},
      {"a symlink",
       [&] {
         test::writeFile(dir.file("victim"), "5-6\n");
         std::filesystem::create_symlink(dir.file("victim"), path());
       },
       "", "open " + path() + ": Too many levels of symbolic links"},
      {"a fifo", [&] { ASSERT_EQ(::mkfifo(path().c_str(), 0644), 0); }, "",
       "open " + path() + ": not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(path());
    c.plant();
    GapFile gaps(path(), localFileSystem());
    Error e = gaps.load();
    EXPECT_EQ(e.message(), c.error);
    EXPECT_EQ(shown(gaps), c.ranges);
    // A save replaces whatever stands under the name, never writing through it.
    ASSERT_FALSE(gaps.add({100, 101}));
    EXPECT_FALSE(std::filesystem::is_symlink(path()));
    if (std::filesystem::exists(dir.file("victim"))) {
      EXPECT_EQ(test::readFile(dir.file("victim")), "5-6\n");
    }
  }
}

}  // namespace
}  // namespace fix
