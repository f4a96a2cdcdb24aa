// Sequence numbers across restarts, the sent-message store and its journal.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "session/engine.hpp"
#include "test_support.hpp"
#include "wire/framing.hpp"

namespace fix {
namespace {

class SequenceStore : public ::testing::Test {
 protected:
  std::unique_ptr<Engine> make(std::map<std::string, std::string> env = {}) {
    env.try_emplace("FIX_STORE_DIR", dir.path());
    return std::make_unique<Engine>(test::mapEnv(std::move(env)), test::fastTimings());
  }
  std::string seqFile(const std::string& id = "ORLEQ1") const { return dir.file(id + ".seqnums"); }
  std::string journal(const std::string& id = "ORLEQ1") const { return dir.file(id + ".msgs"); }

  test::TempDir dir;
  test::LogCapture log;
};

// ----- loading

TEST_F(SequenceStore, LoadingTable) {
  struct Case {
    const char* label;
    std::optional<std::string> content;  // nullopt: no file
    int64_t out;
    int64_t in;
    std::string line;  // the expected log line about ORLEQ2; empty: none
  };
  const std::string loaded = "[FIX] Loaded sequence numbers for ORLEQ2: ";
  const std::vector<Case> cases = {
      {"absent", std::nullopt, 0, 0, "[FIX] No stored sequence numbers for ORLEQ2, starting fresh"},
      {"pair", "5:7", 5, 7, loaded + "Out=5, In=7"},
      {"line feed", "5:7\n", 5, 7, loaded + "Out=5, In=7"},
      {"carriage return and line feed", "5:7\r\n", 5, 7, loaded + "Out=5, In=7"},
      {"only the first line counts", "5:7\n8:9\n", 5, 7, loaded + "Out=5, In=7"},
      {"signs", "+12:-3", 12, -3, loaded + "Out=12, In=-3"},
      {"three parts", "5:7:9", 0, 0, ""},
      {"no colon", "57", 0, 0, ""},
      {"empty file", "", 0, 0, ""},
      {"empty first line", "\n5:7", 0, 0, ""},
      {"not a number", "abc:7", 0, 7, loaded + "Out=0, In=7"},
      {"both empty", ":", 0, 0, loaded + "Out=0, In=0"},
      {"blank inside", "5: 7", 5, 0, loaded + "Out=5, In=0"},
      {"beyond int64", "99999999999999999999:1", 0, 1, loaded + "Out=0, In=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir caseDir;
    if (c.content) test::writeFile(caseDir.file("ORLEQ2.seqnums"), *c.content);
    test::LogCapture caseLog;
    Engine e(test::mapEnv({{"FIX_STORE_DIR", caseDir.path()}}), test::fastTimings());
    const LPSession& s = *e.sessions.at("ORLEQ2");
    EXPECT_EQ(s.OutSeqNum.load(), c.out);
    EXPECT_EQ(s.InSeqNum.load(), c.in);

    std::vector<std::string> about;
    for (const auto& m : caseLog.messages())
      if (m.find("ORLEQ2") != std::string::npos) about.push_back(m);
    if (c.line.empty()) {
      EXPECT_TRUE(about.empty()) << caseLog.dump();
    } else {
      EXPECT_EQ(about, std::vector<std::string>{c.line});
    }
    // Loading reads; it never rewrites what it found.
    if (c.content) {
      EXPECT_EQ(test::readFile(caseDir.file("ORLEQ2.seqnums")), *c.content);
    }
  }
}

// ----- saving

TEST_F(SequenceStore, SaveWritesExactlyThePair) {
  auto e = make();
  LPSession& s = *e->sessions.at("ORLEQ1");
  EXPECT_FALSE(std::filesystem::exists(seqFile()));  // construction does not save

  EXPECT_EQ(e->getNextOutSeqNum(s), 1);
  EXPECT_EQ(test::readFile(seqFile()), "1:0");
  s.InSeqNum = 12;
  e->saveSequenceNumbers(s);
  EXPECT_EQ(test::readFile(seqFile()), "1:12");
  for (int i = 0; i < 9; ++i) e->getNextOutSeqNum(s);
  EXPECT_EQ(test::readFile(seqFile()), "10:12");
  EXPECT_FALSE(std::filesystem::exists(seqFile("ORLEQ2")));

  struct stat st {};
  ASSERT_EQ(::stat(seqFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777 & ~0644u, 0u);

  // The next process starts where this one stopped.
  e.reset();
  auto next = make();
  EXPECT_EQ(next->sessions.at("ORLEQ1")->OutSeqNum.load(), 10);
  EXPECT_EQ(next->sessions.at("ORLEQ1")->InSeqNum.load(), 12);
}

TEST_F(SequenceStore, SameLengthSavesRewriteInPlace) {
  test::writeFile(seqFile(), "10:20");
  auto e = make();
  LPSession& s = *e->sessions.at("ORLEQ1");
  e->getNextOutSeqNum(s);
  struct stat first {};
  ASSERT_EQ(::stat(seqFile().c_str(), &first), 0);
  for (int i = 0; i < 5; ++i) e->getNextOutSeqNum(s);
  struct stat later {};
  ASSERT_EQ(::stat(seqFile().c_str(), &later), 0);
  EXPECT_EQ(later.st_ino, first.st_ino);
  EXPECT_EQ(test::readFile(seqFile()), "16:20");
}

TEST_F(SequenceStore, ShorterTextReplacesTheWholeFile) {
  struct Case {
    const char* label;
    std::string before;
    std::function<void(Engine&, LPSession&)> change;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"reset", "100:100", [](Engine& e, LPSession& s) { e.resetSequenceNumbers(s); }, "0:0"},
      {"inbound number moved back", "100:100",
       [](Engine& e, LPSession& s) {
         s.InSeqNum = 5;
         e.saveSequenceNumbers(s);
       },
       "100:5"},
      {"file loaded with a line feed", "5:7\r\n",
       [](Engine& e, LPSession& s) { e.getNextOutSeqNum(s); }, "6:7"},
      {"longer again after shorter", "100:100",
       [](Engine& e, LPSession& s) {
         e.resetSequenceNumbers(s);
         s.InSeqNum = 123456;
         e.getNextOutSeqNum(s);
       },
       "1:123456"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir caseDir;
    test::writeFile(caseDir.file("ORLEQ1.seqnums"), c.before);
    Engine e(test::mapEnv({{"FIX_STORE_DIR", caseDir.path()}}), test::fastTimings());
    LPSession& s = *e.sessions.at("ORLEQ1");
    c.change(e, s);
    EXPECT_EQ(test::readFile(caseDir.file("ORLEQ1.seqnums")), c.after);
    // No temporary file is left beside it.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(caseDir.path()))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    std::erase(names, "ORLEQ1.msgs");
    EXPECT_EQ(names, std::vector<std::string>{"ORLEQ1.seqnums"});
  }
}

TEST_F(SequenceStore, FileRemovedWhileRunningIsRecreated) {
  auto e = make();
  LPSession& s = *e->sessions.at("ORLEQ1");
  e->getNextOutSeqNum(s);
  e->getNextOutSeqNum(s);
  ASSERT_EQ(test::readFile(seqFile()), "2:0");

  std::filesystem::remove(seqFile());
  s.InSeqNum = 4;
  e->saveSequenceNumbers(s);
  EXPECT_EQ(test::readFile(seqFile()), "2:4");
  e->getNextOutSeqNum(s);
  EXPECT_EQ(test::readFile(seqFile()), "3:4");

  // Removed again, and the next save is a shorter one.
  std::filesystem::remove(seqFile());
  e->resetSequenceNumbers(s);
  EXPECT_EQ(test::readFile(seqFile()), "0:0");

  // Saves given one RemovedFileLook (a reader's, one per read) look for a removed file at the
  // first of them; one removed later in the read comes back at the first save of the next read.
  std::filesystem::remove(seqFile());
  {
    const RemovedFileLook read;
    s.InSeqNum = 5;
    e->saveSequenceNumbers(s, &read);
    EXPECT_EQ(test::readFile(seqFile()), "0:5");
    std::filesystem::remove(seqFile());
    s.InSeqNum = 6;
    e->saveSequenceNumbers(s, &read);
  }
  {
    const RemovedFileLook nextRead;
    s.InSeqNum = 7;
    e->saveSequenceNumbers(s, &nextRead);
    EXPECT_EQ(test::readFile(seqFile()), "0:7");
  }

  // With a least interval between looks, a read looks only when the last look is that old:
  // the first such read looks, one right behind it does not, and the next read that may look
  // brings the file back.
  std::filesystem::remove(seqFile());
  {
    const RemovedFileLook read(std::chrono::hours(1));
    s.InSeqNum = 8;
    e->saveSequenceNumbers(s, &read);
    EXPECT_EQ(test::readFile(seqFile()), "0:8");
  }
  std::filesystem::remove(seqFile());
  {
    const RemovedFileLook closeBehind(std::chrono::hours(1));
    s.InSeqNum = 9;
    e->saveSequenceNumbers(s, &closeBehind);
    EXPECT_FALSE(std::filesystem::exists(seqFile()));
  }
  {
    const RemovedFileLook later;
    s.InSeqNum = 10;
    e->saveSequenceNumbers(s, &later);
    EXPECT_EQ(test::readFile(seqFile()), "0:10");
  }
}

TEST_F(SequenceStore, UnwritableStoreDirectoryKeepsNumbersInMemory) {
  // A directory below a regular file can be created by no one, root included.
  test::writeFile(dir.file("afile"), "x");
  const std::string storeDir = dir.file("afile/sub");
  auto e = make({{"FIX_STORE_DIR", storeDir}});
  EXPECT_EQ(log.count("starting fresh"), 4u);
  LPSession& s = *e->sessions.at("ORLEQ1");

  for (int64_t want = 1; want <= 3; ++want) EXPECT_EQ(e->getNextOutSeqNum(s), want);
  EXPECT_EQ(s.OutSeqNum.load(), 3);
  e->saveSequenceNumbers(s);  // fails, and says so once (below)

  const std::string msg = test::peerMessage("35=0|49=A|56=B|34=3|52=20240107-09:05:03.042|");
  e->storeMessage(s, 3, msg);
  EXPECT_EQ(e->getStoredMessage(s, 3), msg);
  e->resetSequenceNumbers(s);
  EXPECT_EQ(s.OutSeqNum.load(), 0);
  EXPECT_EQ(e->getNextOutSeqNum(s), 1);
  EXPECT_FALSE(std::filesystem::exists(storeDir));
  // Said once at construction, and once per session when saving starts to fail: not at every
  // save.
  EXPECT_EQ(log.count("[FIX] Cannot create store directory " + storeDir +
                      ": Not a directory; sequence numbers are kept in memory only"),
            1u)
      << log.dump();
  EXPECT_EQ(log.count("[FIX] Cannot save sequence numbers for ORLEQ1: "), 1u) << log.dump();
}

// A sequence file that exists but cannot be read is not an empty store: taken for one, the
// numbers would start again at 1 and be used twice.
TEST_F(SequenceStore, AFileThatCannotBeReadIsReportedAndSoAreFailedSaves) {
  ASSERT_TRUE(std::filesystem::create_directory(seqFile("ORLEQ2")));
  auto e = make();
  EXPECT_TRUE(log.contains("[FIX] Cannot load sequence numbers for ORLEQ2: read " +
                           seqFile("ORLEQ2") + ": Is a directory"))
      << log.dump();
  EXPECT_FALSE(log.contains("No stored sequence numbers for ORLEQ2"));

  LPSession& s = *e->sessions.at("ORLEQ2");
  for (int i = 0; i < 5; ++i) e->getNextOutSeqNum(s);
  EXPECT_EQ(log.count("[FIX] Cannot save sequence numbers for ORLEQ2: "), 1u) << log.dump();

  std::filesystem::remove(seqFile("ORLEQ2"));
  e->getNextOutSeqNum(s);
  e->getNextOutSeqNum(s);
  EXPECT_EQ(test::readFile(seqFile("ORLEQ2")), "7:0");
  EXPECT_EQ(log.count("[FIX] Saving sequence numbers for ORLEQ2 works again"), 1u) << log.dump();
}

// The temporary file of a replacement is always a new file of the store's own: an entry planted
// under its name is never opened, so a link cannot make a save write somewhere else.
TEST_F(SequenceStore, TheTemporaryFileNeverFollowsWhatStandsUnderItsName) {
  struct Case {
    const char* label;
    std::function<void(const std::string& tmp, const std::string& victim)> plant;
  };
  const std::vector<Case> cases = {
      {"a symlink to another file",
       [](const std::string& tmp, const std::string& victim) {
         std::filesystem::create_symlink(victim, tmp);
       }},
      {"a symlink to nowhere",
       [](const std::string& tmp, const std::string& victim) {
         std::filesystem::create_symlink(victim + ".missing", tmp);
       }},
      {"a file left by a crash",
       [](const std::string& tmp, const std::string&) { test::writeFile(tmp, "99:99"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir store;
    const std::string victim = store.file("victim");
    test::writeFile(victim, "precious");
    c.plant(store.file("ORLEQ1.seqnums.tmp"), victim);
    auto e = make({{"FIX_STORE_DIR", store.path()}});
    LPSession& s = *e->sessions.at("ORLEQ1");
    EXPECT_EQ(e->getNextOutSeqNum(s), 1);  // no file yet: written through the replacement

    EXPECT_EQ(test::readFile(victim), "precious");
    EXPECT_FALSE(std::filesystem::exists(victim + ".missing"));
    EXPECT_FALSE(std::filesystem::is_symlink(store.file("ORLEQ1.seqnums")));
    EXPECT_EQ(test::readFile(store.file("ORLEQ1.seqnums")), "1:0");
    EXPECT_FALSE(
        std::filesystem::exists(std::filesystem::symlink_status(store.file("ORLEQ1.seqnums.tmp"))));
  }
}

// Two unsigned decimal numbers joined by a colon, and nothing else.
std::optional<std::pair<int64_t, int64_t>> parsePair(std::string_view text) {
  auto number = [](std::string_view t) -> std::optional<int64_t> {
    if (t.empty() || t[0] < '0' || t[0] > '9') return std::nullopt;
    return parseDecimalInt(t);
  };
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto out = number(text.substr(0, colon));
  auto in = number(text.substr(colon + 1));
  if (!out || !in) return std::nullopt;
  return std::pair(*out, *in);
}

// Two tasks save at once, as a sender and the reader do. A third reads the file all along: it
// must only ever find one whole pair that was really saved (a pair cut short, like "5:10" for
// "5:100", is a number that was never taken), and the last save must leave the latest pair.
TEST_F(SequenceStore, ConcurrentSavesNeverShowAPartialPair) {
  auto e = make();
  LPSession& s = *e->sessions.at("ORLEQ1");
  e->saveSequenceNumbers(s);
  ASSERT_EQ(test::readFile(seqFile()), "0:0");

  constexpr int kSends = 2000;
  const std::set<int64_t> inboundValues = {0, 99, 100, 7};
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::vector<std::string> bad;
  std::thread reader([&] {
    while (!done.load() || reads.load() == 0) {
      std::string text = test::readFile(seqFile());
      auto pair = parsePair(text);
      bool whole = pair && pair->first <= kSends && inboundValues.count(pair->second) == 1;
      if (!whole && bad.size() < 10) bad.push_back(text);
      reads.fetch_add(1);
    }
  });
  std::thread sender([&] {
    for (int i = 0; i < kSends; ++i) e->getNextOutSeqNum(s);
  });
  std::thread inbound([&] {
    // The inbound number moves forward and back across a change of digit count, so that
    // saves keep growing and shrinking the text.
    for (int i = 0; i < kSends; ++i) {
      s.InSeqNum = (i % 2 == 0) ? 99 : 100;
      e->saveSequenceNumbers(s);
    }
    s.InSeqNum = 7;
    e->saveSequenceNumbers(s);
  });
  sender.join();
  inbound.join();
  done = true;
  reader.join();

  EXPECT_TRUE(bad.empty()) << bad.size() << " bad reads, the first '"
                           << (bad.empty() ? "" : bad.front()) << "', of " << reads.load();
  EXPECT_EQ(test::readFile(seqFile()), fmt::format("{}:7", kSends));
}

// ----- store and journal

// Every SOH as the two characters "^A".
std::string caretForm(std::string_view msg) {
  std::string out;
  for (char c : msg) {
    if (c == SOH)
      out += "^A";
    else
      out.push_back(c);
  }
  return out;
}

TEST_F(SequenceStore, JournalLines) {
  const std::string hb =
      test::peerMessage("35=0|49=ORLEQ1|56=ORLEQ|34=3|52=20240107-09:05:03.042|");
  const std::string logon = test::peerMessage(
      "35=A|49=ORLEQ1|56=ORLEQ|34=1|52=20240107-09:05:03.042|98=0|108=30|553=ORLEQ1|554=s3cret|"
      "141=Y|");
  // Only a field whose tag is 554 is left out, not a value that mentions it.
  const std::string text = test::peerMessage("35=0|49=A|56=B|34=4|58=1554=x 554=y|");

  struct Case {
    const char* label;
    int64_t seq;
    std::string msg;
    std::string line;
  };
  std::string logonLine = caretForm(logon);
  logonLine.erase(logonLine.find("554=s3cret^A"), std::string_view("554=s3cret^A").size());
  const std::vector<Case> cases = {
      {"heartbeat", 3, hb, "3|" + caretForm(hb) + "\n"},
      {"logon", 1, logon, "1|" + logonLine + "\n"},
      {"password-like text", 4, text, "4|" + caretForm(text) + "\n"},
  };
  auto e = make();
  LPSession& s = *e->sessions.at("ORLEQ1");
  std::string expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    e->storeMessage(s, c.seq, c.msg);
    expected += c.line;
    EXPECT_EQ(e->getStoredMessage(s, c.seq), c.msg);  // kept whole, password included
  }
  EXPECT_EQ(test::readFile(journal()), expected);
  EXPECT_EQ(test::readFile(journal()).find("s3cret"), std::string::npos);
  EXPECT_EQ(e->getStoredMessage(s, 2), std::nullopt);
  EXPECT_EQ(e->getStoredMessage(s, 5), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(journal("ORLEQ2")));
}

TEST_F(SequenceStore, StoringTheSameNumberAgainReplacesInMemoryAndAppendsToTheJournal) {
  auto e = make();
  LPSession& s = *e->sessions.at("ORLEQ1");
  e->storeMessage(s, 1, "first\x01");
  e->storeMessage(s, 1, "second\x01");
  EXPECT_EQ(e->getStoredMessage(s, 1), "second\x01");
  EXPECT_EQ(test::readFile(journal()), "1|first^A\n1|second^A\n");
}

TEST_F(SequenceStore, ResetClearsNumbersAndStoreButKeepsTheJournal) {
  test::writeFile(seqFile(), "41:17");
  auto e = make();
  LPSession& s = *e->sessions.at("ORLEQ1");
  const std::string msg = test::peerMessage("35=0|49=A|56=B|34=42|");
  e->storeMessage(s, 42, msg);
  const std::string journalBefore = test::readFile(journal());
  ASSERT_FALSE(journalBefore.empty());

  e->resetSequenceNumbers(s);
  EXPECT_EQ(s.OutSeqNum.load(), 0);
  EXPECT_EQ(s.InSeqNum.load(), 0);
  EXPECT_EQ(test::readFile(seqFile()), "0:0");
  EXPECT_EQ(e->getStoredMessage(s, 42), std::nullopt);
  EXPECT_TRUE(s.runtime->msgStore.empty());
  EXPECT_EQ(test::readFile(journal()), journalBefore);
  EXPECT_TRUE(log.contains("[FIX] Reset sequence numbers for ORLEQ1\n"));

  // Numbering starts again at 1 and the journal gains a second line numbered 1.
  e->storeMessage(s, e->getNextOutSeqNum(s), test::peerMessage("35=0|49=A|56=B|34=1|"));
  EXPECT_EQ(test::readFile(seqFile()), "1:0");
  EXPECT_TRUE(test::readFile(journal()).starts_with(journalBefore + "1|8=FIX.4.4^A"));
}

}  // namespace
}  // namespace fix
