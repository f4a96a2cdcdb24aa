// The send path stopped at every one of its steps: the machine "dies" at the n-th change of the
// store's files or write to the wire (the number saved, the message journaled, the message
// written), everything from there on failing as if nothing ran any more. A new gateway then
// starts from what is on disk and the counterparty asks for everything again. Whatever step the
// crash hit: no number is used twice, no journaled message is lost, and every number the
// counterparty saw comes back as a copy of what it saw (orders) or as a gap fill (session
// messages).
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fake_session.hpp"
#include "store/file_system.hpp"
#include "wire/framing.hpp"

namespace fix::test {
namespace {

// Counts the steps and says, from the chosen one on, that the machine has stopped: its files,
// and with `wireToo` its network as well (without, a disk that fills up and a kill later).
class Crash {
 public:
  Crash(int at, bool wireToo) : at_(at), wireToo_(wireToo) {}
  bool wireToo() const { return wireToo_; }
  // One more step; true when it (and every one after it) must not happen.
  bool step() {
    std::lock_guard lock(mu_);
    ++steps_;
    return at_ > 0 && steps_ >= at_;
  }
  int steps() const {
    std::lock_guard lock(mu_);
    return steps_;
  }

 private:
  mutable std::mutex mu_;
  const int at_;  // 0: never
  const bool wireToo_;
  int steps_ = 0;
};

// Every change to the session's sequence file or journal (and their temporary files) is a step.
class CrashingFileSystem final : public FileSystemWrapper {
 public:
  explicit CrashingFileSystem(std::shared_ptr<Crash> crash)
      : FileSystemWrapper(localFileSystem()), crash_(std::move(crash)) {}

  int open(const std::string& path, int flags, mode_t mode) override {
    const bool changes = ours(path) && (flags & (O_WRONLY | O_RDWR | O_CREAT)) != 0;
    if (changes && crash_->step()) return fail();
    const int fd = FileSystemWrapper::open(path, flags, mode);
    if (fd >= 0 && ours(path)) {
      std::lock_guard lock(mu_);
      fds_.insert(fd);
    }
    return fd;
  }
  int close(int fd) override {
    {
      std::lock_guard lock(mu_);
      fds_.erase(fd);
    }
    return FileSystemWrapper::close(fd);
  }
  ssize_t write(int fd, const void* data, size_t size) override {
    if (ours(fd) && crash_->step()) return fail();
    return FileSystemWrapper::write(fd, data, size);
  }
  ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) override {
    if (ours(fd) && crash_->step()) return fail();
    return FileSystemWrapper::pwrite(fd, data, size, offset);
  }
  int ftruncate(int fd, off_t length) override {
    if (ours(fd) && crash_->step()) return fail();
    return FileSystemWrapper::ftruncate(fd, length);
  }
  int rename(const std::string& from, const std::string& to) override {
    if (ours(from) && crash_->step()) return fail();
    return FileSystemWrapper::rename(from, to);
  }
  int unlink(const std::string& path) override {
    if (ours(path) && crash_->step()) return fail();
    return FileSystemWrapper::unlink(path);
  }

 private:
  static bool ours(const std::string& path) {
    return path.find("/ORLEQ2.seqnums") != std::string::npos ||
           path.find("/ORLEQ2.msgs") != std::string::npos;
  }
  bool ours(int fd) {
    std::lock_guard lock(mu_);
    return fds_.count(fd) != 0;
  }
  static int fail() {
    errno = EIO;
    return -1;
  }
  std::shared_ptr<Crash> crash_;
  std::mutex mu_;
  std::set<int> fds_;
};

// A write to the wire is a step too: from the crash on nothing reaches the counterparty.
class CrashingStream final : public Stream {
 public:
  CrashingStream(std::shared_ptr<FakeStream> wire, std::shared_ptr<Crash> crash)
      : wire_(std::move(wire)), crash_(std::move(crash)) {}
  IoResult read(char* buffer, size_t capacity, Deadline deadline) override {
    return wire_->read(buffer, capacity, deadline);
  }
  IoResult write(std::string_view data, Deadline deadline) override {
    if (crash_->step() && crash_->wireToo())
      return {0, Error::make(ErrorCode::kIO, "write tcp: broken pipe")};
    return wire_->write(data, deadline);
  }
  void close() override { wire_->close(); }

 private:
  std::shared_ptr<FakeStream> wire_;
  std::shared_ptr<Crash> crash_;
};

// Fast timings without heartbeats of the session's own: every number is one the test caused.
Timings quietTimings() {
  Timings t = fastTimings();
  t.heartbeatInterval = std::chrono::hours(1);
  return t;
}

struct CrashedRun {
  std::vector<std::string> wire;  // what the counterparty received
  int steps = 0;
};

// A logon and a burst of orders, with the machine stopping at step `crashAt` (0: never).
CrashedRun runUntilCrash(const std::string& store, int crashAt, bool wireToo) {
  auto crash = std::make_shared<Crash>(crashAt, wireToo);
  FakeSessionGateway f(quietTimings(), {{"FIX_STORE_DIR", store}},
                       SessionEnvironment{.files = std::make_shared<CrashingFileSystem>(crash)});
  auto wire = std::make_shared<FakeStream>();
  wire->feed(f.fromPeer("A", "98=0|108=30|"));
  f.dialer->willConnect(std::make_shared<CrashingStream>(wire, crash));
  EXPECT_FALSE(f.gateway().Connect("ORLEQ2"));
  EXPECT_TRUE(eventually([&] {
    const std::string status = f.info().Status;
    return status == "LOGGED_IN" || status == "DISCONNECTED";
  }));
  if (f.info().Status == "LOGGED_IN") {
    for (int i = 1; i <= 4; ++i) {
      NewOrder o;
      o.ClOrdID = "order" + std::to_string(i);
      o.Symbol = "XAUUSD";
      o.OrderQty = 1;
      (void)f.gateway().SendOrder("ORLEQ2", o);
    }
  }
  f.gw.reset();  // the machine is gone: nothing more is written
  return CrashedRun{wire->writes(), crash->steps()};
}

TEST(SendPathCrash, EveryStepLeavesNumbersAndTheJournalSound) {
  LogCapture log;
  TempDir clean;
  const int steps = runUntilCrash(clean.path(), 0, true).steps;
  ASSERT_GT(steps, 10);
  for (int crashAt = 1; crashAt <= 2 * (steps + 1); ++crashAt) {
    const bool wireToo = crashAt <= steps + 1;
    const int at = wireToo ? crashAt : crashAt - steps - 1;
    SCOPED_TRACE(fmt::format("{} at step {}", wireToo ? "crash" : "full disk, then a kill", at));
    TempDir store;
    const CrashedRun before = runUntilCrash(store.path(), at, wireToo);
    int64_t highestSeen = 0;
    for (const std::string& m : before.wire)
      highestSeen = std::max(highestSeen, parseDecimalInt(extractTag(m, "34")).value_or(0));
    const auto journaled = readJournal(store.file("ORLEQ2.msgs"));

    // The restart, on a store that works, and the counterparty asks for everything.
    FakeSessionGateway after(quietTimings(), {{"FIX_STORE_DIR", store.path()}});
    after.peerSeq = after.info().InSeqNum;
    after.logOn();
    const std::string logon = after.stream->writes().at(0);
    const int64_t logonSeq = parseDecimalInt(extractTag(logon, "34")).value_or(0);
    EXPECT_GT(logonSeq, highestSeen) << "a number the counterparty saw is used again";
    after.stream->feed(after.fromPeer("2", "7=1|16=0|"));
    // Every number up to the new Logon's is answered, the Logon's with a gap fill last.
    ASSERT_TRUE(eventually([&] {
      const auto w = after.stream->writes();
      return extractTag(w.back(), "35") == "4" &&
             extractTag(w.back(), "34") == extractTag(logon, "34");
    })) << log.dump();
    std::map<int64_t, std::string> answers;
    const auto writes = after.stream->writes();
    for (size_t i = 1; i < writes.size(); ++i)
      answers[parseDecimalInt(extractTag(writes[i], "34")).value_or(0)] = writes[i];

    for (const std::string& seen : before.wire) {
      const std::string seq(extractTag(seen, "34"));
      const auto answer = answers.find(parseDecimalInt(seq).value_or(0));
      ASSERT_NE(answer, answers.end()) << "no answer for " << seq;
      if (extractTag(seen, "35") == "D") {
        EXPECT_EQ(extractTag(answer->second, "35"), "D") << "order " << seq << " not resent";
        EXPECT_EQ(extractTag(answer->second, "43"), "Y");
        EXPECT_EQ(extractTag(answer->second, "11"), extractTag(seen, "11"));
      } else {
        EXPECT_EQ(extractTag(answer->second, "35"), "4") << bars(answer->second);
      }
    }
    // And every order journaled, sent or not, is still there to be resent.
    for (const auto& [seq, msg] : journaled) {
      if (seq >= logonSeq || extractTag(msg, "35") != "D") continue;
      const auto answer = answers.find(seq);
      ASSERT_NE(answer, answers.end());
      EXPECT_EQ(extractTag(answer->second, "11"), extractTag(msg, "11"));
    }
  }
}

}  // namespace
}  // namespace fix::test
