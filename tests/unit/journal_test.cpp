// The journal of sent messages read back: which lines count (the current numbering, whole
// messages), a write cut short, and names that lead elsewhere than to a file of its own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "store/journal.hpp"
#include "test_support.hpp"
#include "wire/framing.hpp"

namespace fix {
namespace {

std::string sent(int64_t seq, std::string_view type = "D", std::string_view more = "") {
  return test::peerMessage(
      fmt::format("35={}|49=ORLEQ1|56=ORLEQ|34={}|52=20260101-10:00:00.000|{}", type, seq, more));
}
std::string line(int64_t seq, std::string_view type = "D", std::string_view more = "") {
  return journalLine(seq, sent(seq, type, more));
}

class Journal : public ::testing::Test {
 protected:
  std::string path() const { return dir.file("ORLEQ1.msgs"); }
  test::TempDir dir;
};

TEST_F(Journal, ReadBackKeepsTheCurrentNumberingsWholeMessages) {
  const std::string resetLogon = line(1, "A", "98=0|108=30|141=Y|");
  std::string badChecksum = line(6);
  badChecksum.replace(badChecksum.rfind("10=") + 3, 3, "000");
  struct Case {
    const char* label;
    std::string text;
    int64_t highest;
    std::vector<int64_t> held;
    std::vector<int64_t> notHeld;
  };
  const std::vector<Case> cases = {
      {"in order", line(1, "A") + line(2) + line(3), 3, {1, 2, 3}, {4}},
      // The lines before the last Logon that reset the numbers are an earlier numbering.
      {"after a reset", line(1, "A") + line(2) + line(5) + resetLogon + line(2), 2, {1, 2}, {5}},
      {"not a message",
       line(1) + "abc|8=FIX^A\n" + "7|garbage\n" + "|8=FIX\n" + badChecksum + "\n" +
           line(4, "D", "58=x|").replace(0, 1, "9") + line(2),
       2,
       {1, 2},
       {4, 6, 7, 9}},
      {"a line too long to be ours",
       std::string(MessageJournal::kMaxLine + 10, 'x') + "\n" + line(3),
       3,
       {3},
       {}},
      // Written before numbers were kept from reuse: the later line of a number counts.
      {"a number twice",
       line(1) + line(2, "D", "11=first|") + line(2, "D", "11=second|"),
       2,
       {1, 2},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::writeFile(path(), c.text);
    MessageJournal journal(path(), localFileSystem());
    Result<MessageJournal::ReadBack> back = journal.load();
    ASSERT_FALSE(back.err) << back.err.message();
    EXPECT_TRUE(back.value.get().found);
    EXPECT_EQ(back.value.get().highest, c.highest);
    EXPECT_EQ(back.value.get().messages, c.held.size());
    EXPECT_EQ(back.value.get().cutBytes, 0u);
    for (int64_t seq : c.held) {
      std::optional<std::string> msg = journal.message(seq);
      ASSERT_TRUE(msg) << seq;
      EXPECT_EQ(extractTag(*msg, "34"), std::to_string(seq));
      EXPECT_FALSE(validateMessage(*msg));
    }
    for (int64_t seq : c.notHeld) EXPECT_FALSE(journal.message(seq)) << seq;
  }
  MessageJournal twice(path(), localFileSystem());
  ASSERT_FALSE(twice.load().err);
  EXPECT_EQ(extractTag(*twice.message(2), "11"), "second");
}

TEST_F(Journal, NoFileIsAnEmptyJournal) {
  MessageJournal journal(path(), localFileSystem());
  Result<MessageJournal::ReadBack> back = journal.load();
  ASSERT_FALSE(back.err);
  EXPECT_FALSE(back.value.get().found);
  EXPECT_EQ(back.value.get().highest, 0);
  EXPECT_FALSE(std::filesystem::exists(path()));
}

// A last line without its line feed is a write cut short: it is removed, and the next line
// starts on a line of its own.
TEST_F(Journal, APartialLastLineIsCutAway) {
  const std::string whole = line(1) + line(2);
  const std::string partial = line(3).substr(0, 20);
  test::writeFile(path(), whole + partial);
  MessageJournal journal(path(), localFileSystem());
  Result<MessageJournal::ReadBack> back = journal.load();
  ASSERT_FALSE(back.err);
  EXPECT_EQ(back.value.get().highest, 2);
  EXPECT_EQ(back.value.get().cutBytes, partial.size());
  EXPECT_EQ(test::readFile(path()), whole);
  ASSERT_FALSE(journal.append(3, sent(3)));
  EXPECT_EQ(test::readFile(path()), whole + line(3));
  EXPECT_EQ(*journal.message(3), sent(3));
}

// A write that fails part way (a full disk) leaves no part of its line behind, and the message
// is not held.
TEST_F(Journal, AFailedAppendLeavesNothingBehind) {
  class HalfWrites final : public FileSystemWrapper {
   public:
    HalfWrites() : FileSystemWrapper(localFileSystem()) {}
    bool full = false;
    bool cutFails = false;
    ssize_t write(int fd, const void* data, size_t size) override {
      if (!full) return FileSystemWrapper::write(fd, data, size);
      if (!halfDone_) {
        halfDone_ = true;
        return FileSystemWrapper::write(fd, data, size / 2);
      }
      halfDone_ = false;
      errno = ENOSPC;
      return -1;
    }
    int ftruncate(int fd, off_t length) override {
      if (cutFails) {
        errno = EIO;
        return -1;
      }
      return FileSystemWrapper::ftruncate(fd, length);
    }

   private:
    bool halfDone_ = false;
  };
  for (bool cutFails : {false, true}) {
    SCOPED_TRACE(cutFails ? "the cut fails too" : "cut back");
    std::filesystem::remove(path());
    auto fs = std::make_shared<HalfWrites>();
    MessageJournal journal(path(), fs);
    ASSERT_FALSE(journal.load().err);
    ASSERT_FALSE(journal.append(1, sent(1)));
    fs->full = true;
    fs->cutFails = cutFails;
    Error e = journal.append(2, sent(2));
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), "write " + path() + ": " + std::strerror(ENOSPC));
    EXPECT_FALSE(journal.message(2));
    if (!cutFails) {
      EXPECT_EQ(test::readFile(path()), line(1));
    }
    fs->full = false;
    fs->cutFails = false;
    ASSERT_FALSE(journal.append(2, sent(2)));
    // Read back, the file holds exactly the two messages whatever was left between them.
    MessageJournal again(path(), localFileSystem());
    Result<MessageJournal::ReadBack> back = again.load();
    ASSERT_FALSE(back.err);
    EXPECT_EQ(back.value.get().messages, 2u);
    EXPECT_EQ(*again.message(2), sent(2));
  }
}

// A symlink, a FIFO or a directory under the journal's name, planted before the start or
// swapped in while running, is never followed nor waited on: it is an error with the path,
// and the link's target keeps its bytes.
TEST_F(Journal, WhatIsNotAFileOfItsOwnIsAnError) {
  const std::string victim = dir.file("victim");
  struct Case {
    const char* label;
    std::function<void()> plant;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"symlink", [&] { std::filesystem::create_symlink(victim, path()); },
       "open " + path() + ": " + std::strerror(ELOOP)},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path().c_str(), 0644), 0); },
       "open " + path() + ": not a regular file"},
      {"directory", [&] { std::filesystem::create_directory(path()); },
       "open " + path() + ": " + std::strerror(EISDIR)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::writeFile(victim, "keep");
    for (bool running : {false, true}) {
      SCOPED_TRACE(running ? "swapped in while running" : "planted before the start");
      std::filesystem::remove_all(path());
      MessageJournal journal(path(), localFileSystem(), std::chrono::nanoseconds(0));
      if (running) {
        ASSERT_FALSE(journal.load().err);
        ASSERT_FALSE(journal.append(1, sent(1)));
        std::filesystem::remove(path());
      }
      c.plant();
      if (!running) {
        Result<MessageJournal::ReadBack> back = journal.load();
        ASSERT_TRUE(back.err);
        EXPECT_EQ(back.err.message(), c.reason);
      }
      Error e = journal.append(2, sent(2));
      ASSERT_TRUE(e);
      EXPECT_EQ(e.message(), c.reason);
      EXPECT_EQ(test::readFile(victim), "keep");
    }
    std::filesystem::remove_all(path());
  }
}

// Many messages read back in order come from large reads of the file, each one whole.
TEST_F(Journal, MessagesReadInOrderAreWhole) {
  {
    MessageJournal journal(path(), localFileSystem());
    ASSERT_FALSE(journal.load().err);
    for (int64_t seq = 1; seq <= 3000; ++seq)
      ASSERT_FALSE(journal.append(seq, sent(seq, seq % 7 == 0 ? "0" : "D")));
  }
  MessageJournal journal(path(), localFileSystem());
  ASSERT_FALSE(journal.load().err);
  ASSERT_EQ(journal.size(), 3000u);
  int64_t expected = 0;
  journal.forEach([&](int64_t seq, std::string_view type, std::string_view msg) {
    EXPECT_EQ(seq, ++expected);
    EXPECT_EQ(type, seq % 7 == 0 ? "0" : "D");
    EXPECT_EQ(msg, sent(seq, type));
  });
  EXPECT_EQ(expected, 3000);
  // Out of order too.
  EXPECT_EQ(*journal.message(17), sent(17));
  EXPECT_EQ(*journal.message(2999), sent(2999));
}

}  // namespace
}  // namespace fix
