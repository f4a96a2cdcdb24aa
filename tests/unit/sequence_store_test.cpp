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

#include "fake_session.hpp"
#include "faulty_file_system.hpp"
#include "fixgw/gateway.hpp"
#include "gateway_internal.hpp"
#include "store/journal.hpp"
#include "store/sequence_store.hpp"
#include "test_support.hpp"
#include "wire/framing.hpp"

namespace fix {
namespace {

// A gateway's sessions keep their numbers in "<ID>.seqnums" and their sent messages in
// "<ID>.msgs" under the store directory; these tests read those files and the status snapshot.
class SequenceStore : public ::testing::Test {
 protected:
  std::unique_ptr<FIXGateway> make(std::map<std::string, std::string> env = {},
                                   SessionEnvironment seams = {}) {
    env.try_emplace("FIX_STORE_DIR", dir.path());
    return makeGateway(loadConfig(test::mapEnv(std::move(env))), test::fastTimings(),
                       std::move(seams));
  }
  std::string seqFile(const std::string& id = "ORLEQ1") const { return dir.file(id + ".seqnums"); }
  std::string journal(const std::string& id = "ORLEQ1") const { return dir.file(id + ".msgs"); }

  test::TempDir dir;
  test::LogCapture log;
};

// A sequence file on the machine's own file system.
struct LocalSequenceFile {
  explicit LocalSequenceFile(std::string path) : file(std::move(path), localFileSystem()) {}
  Error save(int64_t out, int64_t in, const RemovedFileLook* look = nullptr) {
    return file.save([&] { return std::pair<int64_t, int64_t>(out, in); }, look);
  }
  SequenceFile file;
};

// Timings whose heartbeat never comes within a test, so that every outbound number is one the
// test asked for.
Timings quietTimings() {
  Timings t = test::fastTimings();
  t.heartbeatInterval = std::chrono::hours(1);
  return t;
}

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
    const std::string path = caseDir.file("ORLEQ2.seqnums");
    if (c.content) test::writeFile(path, *c.content);

    // The rules on their own: numbers the file does not set stay as they were.
    StoredNumbers numbers{-100, -200};
    const LoadOutcome outcome = readSequenceFile(path, numbers);
    if (!c.content) {
      EXPECT_EQ(outcome, LoadOutcome::kMissing);
    } else if (c.line.empty()) {
      EXPECT_EQ(outcome, LoadOutcome::kUnchanged);
      EXPECT_EQ(numbers.out, -100);
      EXPECT_EQ(numbers.in, -200);
    } else {
      EXPECT_EQ(outcome, LoadOutcome::kLoaded);
      EXPECT_EQ(numbers.out, c.out);
      EXPECT_EQ(numbers.in, c.in);
    }

    // A gateway started on that store.
    test::LogCapture caseLog;
    auto gw = makeGateway(loadConfig(test::mapEnv({{"FIX_STORE_DIR", caseDir.path()}})),
                          test::fastTimings(), {});
    const SessionInfo info = gw->GetDetailedStatus().at("ORLEQ2");
    EXPECT_EQ(info.OutSeqNum, c.out);
    EXPECT_EQ(info.InSeqNum, c.in);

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
      EXPECT_EQ(test::readFile(path), *c.content);
    }
  }
}

// ----- saving

TEST_F(SequenceStore, SaveWritesExactlyThePair) {
  {
    auto gw = make();
    EXPECT_FALSE(std::filesystem::exists(seqFile()));  // construction does not save
  }
  {
    LocalSequenceFile f(seqFile());
    ASSERT_FALSE(f.save(1, 0));
    EXPECT_EQ(test::readFile(seqFile()), "1:0");
    ASSERT_FALSE(f.save(1, 12));
    EXPECT_EQ(test::readFile(seqFile()), "1:12");
    for (int64_t out = 2; out <= 10; ++out) ASSERT_FALSE(f.save(out, 12));
    EXPECT_EQ(test::readFile(seqFile()), "10:12");
  }
  EXPECT_FALSE(std::filesystem::exists(seqFile("ORLEQ2")));

  struct stat st {};
  ASSERT_EQ(::stat(seqFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777 & ~0644u, 0u);

  // The next process starts where this one stopped.
  auto next = make();
  EXPECT_EQ(next->GetDetailedStatus().at("ORLEQ1").OutSeqNum, 10);
  EXPECT_EQ(next->GetDetailedStatus().at("ORLEQ1").InSeqNum, 12);
}

// A session saves at every number it takes and at every number it accepts.
TEST_F(SequenceStore, ASessionSavesEachNumberItTakesOrAccepts) {
  test::FakeSessionGateway fake(quietTimings());
  const std::string file = fake.dir.file("ORLEQ2.seqnums");
  fake.logOn();  // our Logon is 1, the answer 1
  EXPECT_EQ(test::readFile(file), "1:1");

  fake.stream->feed(fake.fromPeer("0"));
  ASSERT_TRUE(test::eventually([&] { return fake.info().InSeqNum == 2; }));
  EXPECT_EQ(test::readFile(file), "1:2");

  ASSERT_FALSE(fake.gateway().SubscribeMarketData("ORLEQ2", "XAUUSD").err);
  EXPECT_EQ(fake.info().OutSeqNum, 2);
  EXPECT_EQ(test::readFile(file), "2:2");
}

TEST_F(SequenceStore, SameLengthSavesRewriteInPlace) {
  test::writeFile(seqFile(), "10:20");
  LocalSequenceFile f(seqFile());
  ASSERT_FALSE(f.save(11, 20));
  struct stat first {};
  ASSERT_EQ(::stat(seqFile().c_str(), &first), 0);
  for (int64_t out = 12; out <= 16; ++out) ASSERT_FALSE(f.save(out, 20));
  struct stat later {};
  ASSERT_EQ(::stat(seqFile().c_str(), &later), 0);
  EXPECT_EQ(later.st_ino, first.st_ino);
  EXPECT_EQ(test::readFile(seqFile()), "16:20");
}

TEST_F(SequenceStore, ShorterTextReplacesTheWholeFile) {
  struct Case {
    const char* label;
    std::string before;
    std::vector<std::pair<int64_t, int64_t>> saves;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"reset", "100:100", {{0, 0}}, "0:0"},
      {"inbound number moved back", "100:100", {{100, 5}}, "100:5"},
      {"file loaded with a line feed", "5:7\r\n", {{6, 7}}, "6:7"},
      {"longer again after shorter", "100:100", {{0, 0}, {1, 123456}}, "1:123456"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir caseDir;
    test::writeFile(caseDir.file("ORLEQ1.seqnums"), c.before);
    LocalSequenceFile f(caseDir.file("ORLEQ1.seqnums"));
    for (const auto& [out, in] : c.saves) ASSERT_FALSE(f.save(out, in));
    EXPECT_EQ(test::readFile(caseDir.file("ORLEQ1.seqnums")), c.after);
    // No temporary file is left beside it.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(caseDir.path()))
      names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"ORLEQ1.seqnums"});
  }
}

TEST_F(SequenceStore, FileRemovedWhileRunningIsRecreated) {
  LocalSequenceFile f(seqFile());
  ASSERT_FALSE(f.save(1, 0));
  ASSERT_FALSE(f.save(2, 0));
  ASSERT_EQ(test::readFile(seqFile()), "2:0");

  std::filesystem::remove(seqFile());
  ASSERT_FALSE(f.save(2, 4));
  EXPECT_EQ(test::readFile(seqFile()), "2:4");
  ASSERT_FALSE(f.save(3, 4));
  EXPECT_EQ(test::readFile(seqFile()), "3:4");

  // Removed again, and the next save is a shorter one.
  std::filesystem::remove(seqFile());
  ASSERT_FALSE(f.save(0, 0));
  EXPECT_EQ(test::readFile(seqFile()), "0:0");

  // Saves given one RemovedFileLook (a reader's, one per read) look for a removed file at the
  // first of them; one removed later in the read comes back at the first save of the next read.
  std::filesystem::remove(seqFile());
  {
    const RemovedFileLook read;
    ASSERT_FALSE(f.save(0, 5, &read));
    EXPECT_EQ(test::readFile(seqFile()), "0:5");
    std::filesystem::remove(seqFile());
    ASSERT_FALSE(f.save(0, 6, &read));
  }
  {
    const RemovedFileLook nextRead;
    ASSERT_FALSE(f.save(0, 7, &nextRead));
    EXPECT_EQ(test::readFile(seqFile()), "0:7");
  }

  // With a least interval between looks, a read looks only when the last look is that old:
  // the first such read looks, one right behind it does not, and the next read that may look
  // brings the file back.
  std::filesystem::remove(seqFile());
  {
    const RemovedFileLook read(std::chrono::hours(1));
    ASSERT_FALSE(f.save(0, 8, &read));
    EXPECT_EQ(test::readFile(seqFile()), "0:8");
  }
  std::filesystem::remove(seqFile());
  {
    const RemovedFileLook closeBehind(std::chrono::hours(1));
    ASSERT_FALSE(f.save(0, 9, &closeBehind));
    EXPECT_FALSE(std::filesystem::exists(seqFile()));
  }
  {
    const RemovedFileLook later;
    ASSERT_FALSE(f.save(0, 10, &later));
    EXPECT_EQ(test::readFile(seqFile()), "0:10");
  }
}

// A link or a FIFO swapped in for the sequence file while it runs is noticed at the next save
// that looks, never written through nor waited on: the save puts a file of its own in its place.
TEST_F(SequenceStore, WhatIsSwappedInWhileRunningIsReplaced) {
  const std::string victim = dir.file("victim");
  struct Case {
    const char* label;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"symlink", [&] { std::filesystem::create_symlink(victim, seqFile()); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(seqFile().c_str(), 0644), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The same layout as the next pair: written in place, were the link followed.
    test::writeFile(victim, "9:9");
    std::filesystem::remove(seqFile());
    LocalSequenceFile f(seqFile());
    ASSERT_FALSE(f.save(1, 1));
    std::filesystem::remove(seqFile());
    c.plant();
    ASSERT_FALSE(f.save(2, 1));
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(seqFile())));
    EXPECT_EQ(test::readFile(seqFile()), "2:1");
    EXPECT_EQ(test::readFile(victim), "9:9");
  }
}

// A session whose sequence file is removed while it runs writes it again at its next send that
// may look for it: every send when the looks have no least interval, and none right behind the
// logon's look when they have one.
TEST_F(SequenceStore, ASessionRecreatesItsRemovedFile) {
  struct Case {
    std::chrono::milliseconds removedFileLook;
    bool recreated;
  };
  for (const Case& c :
       {Case{std::chrono::milliseconds(0), true}, Case{std::chrono::hours(1), false}}) {
    SCOPED_TRACE(c.removedFileLook.count());
    Timings timings = quietTimings();
    timings.removedFileLook = c.removedFileLook;
    test::FakeSessionGateway fake(timings);
    const std::string file = fake.dir.file("ORLEQ2.seqnums");
    fake.logOn();
    ASSERT_EQ(test::readFile(file), "1:1");
    std::filesystem::remove(file);
    ASSERT_FALSE(fake.gateway().SubscribeMarketData("ORLEQ2", "XAUUSD").err);
    EXPECT_EQ(std::filesystem::exists(file), c.recreated);
    if (c.recreated) {
      EXPECT_EQ(test::readFile(file), "2:1");
    }
  }
}

TEST_F(SequenceStore, UnwritableStoreDirectoryKeepsNumbersInMemory) {
  // A directory below a regular file can be created by no one, root included.
  test::writeFile(dir.file("afile"), "x");
  const std::string storeDir = dir.file("afile/sub");
  test::FakeSessionGateway fake(quietTimings(),
                                {{"FIX_STORE_DIR", storeDir}, {"FIX_RESET_SEQ", "true"}});
  EXPECT_EQ(log.count("starting fresh"), 4u);

  fake.logOn();
  for (int64_t want = 2; want <= 3; ++want) {
    ASSERT_FALSE(fake.gateway().SubscribeMarketData("ORLEQ2", "XAUUSD").err);
    EXPECT_EQ(fake.info().OutSeqNum, want);
  }

  // The sent messages are kept for resending all the same: the counterparty asks again for
  // number 2 and gets the stored copy, marked as such.
  const std::string request = fake.stream->writes().at(1);
  ASSERT_EQ(extractTag(request, "35"), "V");
  fake.stream->feed(fake.fromPeer("2", "7=2|16=2|"));
  ASSERT_TRUE(fake.stream->waitWrites(4));
  const std::string copy = fake.stream->writes().at(3);
  EXPECT_EQ(extractTag(copy, "34"), "2");
  EXPECT_EQ(extractTag(copy, "43"), "Y");
  EXPECT_EQ(extractTag(copy, "262"), extractTag(request, "262"));

  // A reset at the next logon starts again at 1, in memory too.
  ASSERT_FALSE(fake.gateway().Disconnect("ORLEQ2"));
  fake.peerSeq = 0;
  fake.logOn();
  EXPECT_EQ(fake.info().OutSeqNum, 1);
  EXPECT_TRUE(log.contains("[FIX] Reset sequence numbers for ORLEQ2\n")) << log.dump();
  EXPECT_FALSE(std::filesystem::exists(storeDir));
  // Said once at construction, and once per session when saving starts to fail: not at every
  // save.
  EXPECT_EQ(log.count("[FIX] Cannot create store directory " + storeDir +
                      ": Not a directory; sequence numbers are kept in memory only"),
            1u)
      << log.dump();
  EXPECT_EQ(log.count("[FIX] Cannot save sequence numbers for ORLEQ2: "), 1u) << log.dump();
}

// A sequence file that exists but cannot be read is not an empty store: taken for one, the
// numbers would start again at 1 and be used twice. With no journal to give the last number
// either, Connect refuses with the reason, unless the session resets its numbers at logon;
// nothing under the name is followed or waited on, and a save replaces it with a file of the
// store's own.
TEST_F(SequenceStore, AFileThatCannotBeReadIsNeverTakenForAnEmptyStore) {
  struct Case {
    const char* label;
    std::function<void(const std::string& path, const std::string& victim)> plant;
    std::string reason;  // after the path, in the log line and the refusal
    bool reset;          // FIX_RESET_SEQ
  };
  auto link = [](const std::string& p, const std::string& victim) {
    std::filesystem::create_symlink(victim, p);
  };
  const std::vector<Case> cases = {
      {"symlink", link, ": Too many levels of symbolic links", false},
      {"fifo",
       [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       ": not a regular file", false},
      {"symlink, reset at logon", link, ": Too many levels of symbolic links", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string store = dir.file(c.label);
    ASSERT_TRUE(std::filesystem::create_directory(store));
    const std::string file = store + "/ORLEQ2.seqnums";
    const std::string victim = store + "/victim";
    test::writeFile(victim, "99:99");
    c.plant(file, victim);
    const size_t fresh = log.count("No stored sequence numbers for ORLEQ2");
    std::map<std::string, std::string> vars = {{"FIX_STORE_DIR", store}};
    if (c.reset) vars.emplace("FIX_RESET_SEQ", "true");
    test::FakeSessionGateway fake(quietTimings(), vars);
    const std::string reason = "open " + file + c.reason;
    EXPECT_TRUE(log.contains("[FIX] Cannot load sequence numbers for ORLEQ2: " + reason))
        << log.dump();
    EXPECT_EQ(log.count("No stored sequence numbers for ORLEQ2"), fresh);
    EXPECT_EQ(fake.info().OutSeqNum, 0);
    if (!c.reset) {
      Error refused = fake.gateway().Connect("ORLEQ2");
      EXPECT_EQ(refused.message(),
                "cannot connect ORLEQ2: cannot load sequence numbers: " + reason);
      EXPECT_EQ(fake.info().Status, "DISCONNECTED");
      continue;
    }
    fake.logOn();
    EXPECT_EQ(extractTag(fake.stream->writes().at(0), "34"), "1");
    // The link was replaced, never written through.
    EXPECT_FALSE(std::filesystem::is_symlink(file));
    EXPECT_EQ(test::readFile(file), "1:1");
    EXPECT_EQ(test::readFile(victim), "99:99");
  }
}

// A directory in the sequence file's place can neither be read nor replaced: Connect refuses
// when no journal gives the last number; with one, the numbers go on from it once the
// directory is gone, and no message goes out while no number can be saved.
TEST_F(SequenceStore, ADirectoryInTheSequenceFilesPlace) {
  ASSERT_TRUE(std::filesystem::create_directory(seqFile("ORLEQ2")));
  {
    test::FakeSessionGateway fake(quietTimings(), {{"FIX_STORE_DIR", dir.path()}});
    EXPECT_TRUE(log.contains("[FIX] Cannot load sequence numbers for ORLEQ2: read " +
                             seqFile("ORLEQ2") + ": Is a directory"))
        << log.dump();
    EXPECT_TRUE(fake.gateway().Connect("ORLEQ2"));
  }
  // What an earlier run journaled: messages up to 7.
  std::string lines;
  for (int64_t seq = 1; seq <= 7; ++seq)
    lines += journalLine(seq, test::peerMessage(fmt::format(
                                  "35=0|49=ORLEQ2|56=ORLEQ|34={}|52=20260101-10:00:00.000|", seq)));
  test::writeFile(journal("ORLEQ2"), lines);
  test::FakeSessionGateway fake(quietTimings(), {{"FIX_STORE_DIR", dir.path()}});
  EXPECT_EQ(fake.info().OutSeqNum, 7);
  EXPECT_TRUE(log.contains("[FIX] Journal of ORLEQ2 holds messages up to 7: Out=7")) << log.dump();

  auto stream = std::make_shared<test::FakeStream>();
  fake.dialer->willConnect(stream);
  ASSERT_FALSE(fake.gateway().Connect("ORLEQ2"));
  ASSERT_TRUE(
      log.waitFor("[FIX] Logon failed for ORLEQ Market Data Feed: failed to send logon: "
                  "cannot save sequence numbers: "))
      << log.dump();
  EXPECT_TRUE(stream->writes().empty());
  EXPECT_EQ(fake.info().OutSeqNum, 7);
  EXPECT_EQ(log.count("[FIX] Cannot save sequence numbers for ORLEQ2: "), 1u) << log.dump();

  std::filesystem::remove(seqFile("ORLEQ2"));
  ASSERT_TRUE(test::eventually([&] { return fake.info().Status == "DISCONNECTED"; }));
  fake.logOn();
  EXPECT_EQ(extractTag(fake.stream->writes().at(0), "34"), "8");
  EXPECT_EQ(test::readFile(seqFile("ORLEQ2")), "8:1");
  EXPECT_EQ(log.count("[FIX] Saving sequence numbers for ORLEQ2 works again"), 1u) << log.dump();
}

// A save that fails (a full disk) leaves the message unsent and its number unused: the send
// says why, the failure is said once when it starts and once when it stops, and the numbers
// go on without a hole once the disk has room again.
TEST_F(SequenceStore, FailingWritesAreSaidWhenTheyStartAndWhenTheyStop) {
  auto files = std::make_shared<test::FaultyFileSystem>();
  test::FakeSessionGateway fake(quietTimings(), {}, SessionEnvironment{.files = files});
  const std::string file = fake.dir.file("ORLEQ2.seqnums");
  fake.logOn();
  ASSERT_EQ(test::readFile(file), "1:1");

  files->failWrites(ENOSPC);
  for (int i = 0; i < 3; ++i) {
    auto refused = fake.gateway().SubscribeMarketData("ORLEQ2", "XAUUSD");
    ASSERT_TRUE(refused.err);
    EXPECT_TRUE(refused.err.message().starts_with(
        "failed to send market data request: cannot save sequence numbers: write " + file))
        << refused.err.message();
    EXPECT_EQ(fake.info().OutSeqNum, 1);
  }
  EXPECT_GT(files->failedWrites(), 0);
  EXPECT_EQ(fake.stream->writes().size(), 1u);  // the Logon alone
  EXPECT_EQ(log.count("[FIX] Cannot save sequence numbers for ORLEQ2: "), 1u) << log.dump();
  EXPECT_TRUE(log.contains("No space left on device")) << log.dump();
  EXPECT_EQ(test::readFile(file), "1:1");

  files->recover();
  ASSERT_FALSE(fake.gateway().SubscribeMarketData("ORLEQ2", "XAUUSD").err);
  EXPECT_EQ(extractTag(fake.stream->writes().at(1), "34"), "2");
  EXPECT_EQ(test::readFile(file), "2:1");
  EXPECT_EQ(log.count("[FIX] Saving sequence numbers for ORLEQ2 works again (" + file + ")"), 1u)
      << log.dump();
  EXPECT_EQ(log.count("[FIX] Cannot save sequence numbers for ORLEQ2: "), 1u) << log.dump();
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
    LocalSequenceFile f(store.file("ORLEQ1.seqnums"));
    ASSERT_FALSE(f.save(1, 0));  // no file yet: written through the replacement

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
  SequenceFile f(seqFile(), localFileSystem());
  std::atomic<int64_t> out{0};
  std::atomic<int64_t> in{0};
  auto save = [&] {
    return f.save([&] { return std::pair<int64_t, int64_t>(out.load(), in.load()); });
  };
  ASSERT_FALSE(save());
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
  std::atomic<int> failed{0};
  std::thread sender([&] {
    // As a sender takes a number: the number first, then the save.
    for (int i = 0; i < kSends; ++i) {
      out.fetch_add(1);
      if (save()) failed.fetch_add(1);
    }
  });
  std::thread inbound([&] {
    // The inbound number moves forward and back across a change of digit count, so that
    // saves keep growing and shrinking the text.
    for (int i = 0; i < kSends; ++i) {
      in = (i % 2 == 0) ? 99 : 100;
      if (save()) failed.fetch_add(1);
    }
    in = 7;
    if (save()) failed.fetch_add(1);
  });
  sender.join();
  inbound.join();
  done = true;
  reader.join();

  EXPECT_EQ(failed.load(), 0);
  EXPECT_TRUE(bad.empty()) << bad.size() << " bad reads, the first '"
                           << (bad.empty() ? "" : bad.front()) << "', of " << reads.load();
  EXPECT_EQ(test::readFile(seqFile()), fmt::format("{}:7", kSends));
}

// ----- store and journal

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
  std::string logonLine = test::caretForm(logon);
  logonLine.erase(logonLine.find("554=s3cret^A"), std::string_view("554=s3cret^A").size());
  const std::vector<Case> cases = {
      {"heartbeat", 3, hb, "3|" + test::caretForm(hb) + "\n"},
      {"logon", 1, logon, "1|" + logonLine + "\n"},
      {"password-like text", 4, text, "4|" + test::caretForm(text) + "\n"},
      // The same number again (after a reset) is a line of its own: the journal only grows.
      {"number again", 3, "second\x01", "3|second^A\n"},
  };
  std::string expected;
  MessageJournal file(journal(), localFileSystem(), std::chrono::nanoseconds(0));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(journalLine(c.seq, c.msg), c.line);
    ASSERT_FALSE(file.append(c.seq, c.msg));
    expected += c.line;
    EXPECT_EQ(test::readFile(journal()), expected);
  }
  // Kept open between lines, yet a journal removed (a store wiped) is started anew under its
  // name, not written on unseen.
  std::filesystem::remove(journal());
  ASSERT_FALSE(file.append(5, hb));
  EXPECT_EQ(test::readFile(journal()), "5|" + test::caretForm(hb) + "\n");
}

// What a session journals: every message it stores, as it was sent, but never the password.
TEST_F(SequenceStore, ASessionJournalsWhatItSendsWithoutThePassword) {
  test::FakeSessionGateway fake(quietTimings(), {{"ORLEQ2_PASSWORD", "s3cret"}});
  fake.logOn();
  ASSERT_FALSE(fake.gateway().SubscribeMarketData("ORLEQ2", "XAUUSD").err);
  const auto writes = fake.stream->writes();
  ASSERT_EQ(writes.size(), 2u);
  ASSERT_NE(writes[0].find(test::soh("|554=s3cret|")), std::string::npos);  // sent with it

  std::string logonLine = test::caretForm(writes[0]);
  logonLine.erase(logonLine.find("554=s3cret^A"), std::string_view("554=s3cret^A").size());
  EXPECT_EQ(test::readFile(fake.dir.file("ORLEQ2.msgs")),
            "1|" + logonLine + "\n2|" + test::caretForm(writes[1]) + "\n");
  EXPECT_FALSE(std::filesystem::exists(fake.dir.file("ORLEQ1.msgs")));

  // Asked for both again, the session resends the request and fills the Logon's place: a
  // resent Logon would end the session, and its stored copy is never sent.
  fake.stream->feed(fake.fromPeer("2", "7=1|16=0|"));
  ASSERT_TRUE(fake.stream->waitWrites(4));
  const auto again = fake.stream->writes();
  EXPECT_EQ(extractTag(again[2], "35"), "4");
  EXPECT_EQ(extractTag(again[2], "34"), "1");
  EXPECT_EQ(extractTag(again[2], "36"), "2");
  EXPECT_EQ(extractTag(again[3], "35"), "V");
  EXPECT_EQ(extractTag(again[3], "34"), "2");
  EXPECT_EQ(extractTag(again[3], "43"), "Y");
  for (size_t i = 2; i < again.size(); ++i) EXPECT_EQ(again[i].find("s3cret"), std::string::npos);
}

TEST_F(SequenceStore, ResetStartsAgainAtOneAndKeepsTheJournal) {
  test::writeFile(dir.file("ORLEQ2.seqnums"), "41:17");
  const std::string journalBefore = "42|8=FIX.4.4^A9=5^A35=0^A10=000^A\n";
  test::writeFile(dir.file("ORLEQ2.msgs"), journalBefore);
  test::FakeSessionGateway fake(quietTimings(),
                                {{"FIX_STORE_DIR", dir.path()}, {"FIX_RESET_SEQ", "true"}});
  EXPECT_EQ(fake.info().OutSeqNum, 41);
  EXPECT_EQ(fake.info().InSeqNum, 17);

  fake.logOn();
  EXPECT_TRUE(log.contains("[FIX] Reset sequence numbers for ORLEQ2\n")) << log.dump();
  EXPECT_EQ(extractTag(fake.stream->writes().at(0), "34"), "1");
  EXPECT_EQ(extractTag(fake.stream->writes().at(0), "141"), "Y");
  EXPECT_EQ(fake.info().OutSeqNum, 1);
  EXPECT_EQ(fake.info().InSeqNum, 1);
  EXPECT_EQ(test::readFile(dir.file("ORLEQ2.seqnums")), "1:1");
  // Numbering starts again at 1 and the journal gains a second line numbered 1.
  EXPECT_TRUE(test::readFile(dir.file("ORLEQ2.msgs")).starts_with(journalBefore + "1|8=FIX.4.4^A"));
}

// Without a reset the session goes on from the stored numbers.
TEST_F(SequenceStore, TheNextNumberFollowsTheStoredOne) {
  test::writeFile(dir.file("ORLEQ2.seqnums"), "41:17");
  test::FakeSessionGateway fake(quietTimings(), {{"FIX_STORE_DIR", dir.path()}});
  fake.peerSeq = 17;
  fake.logOn();
  EXPECT_EQ(extractTag(fake.stream->writes().at(0), "34"), "42");
  EXPECT_EQ(extractTag(fake.stream->writes().at(0), "141"), "");
  EXPECT_FALSE(log.contains("Reset sequence numbers")) << log.dump();
  EXPECT_EQ(test::readFile(dir.file("ORLEQ2.seqnums")), "42:18");
  EXPECT_TRUE(test::readFile(dir.file("ORLEQ2.msgs")).starts_with("42|8=FIX.4.4^A"));
}

}  // namespace
}  // namespace fix
