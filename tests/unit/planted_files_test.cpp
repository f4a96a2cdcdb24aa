// Names planted where the gateway keeps its small files (the request counter, the trading
// window's start, their temporary files) and where it reads its settings: a symlink is never
// written through or replaced, a FIFO never blocks, and either is an error naming it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "fixgw/session_config.hpp"
#include "orders/order_ids.hpp"
#include "schedule/window_file.hpp"
#include "test_support.hpp"

namespace fix {
namespace {

using namespace std::chrono_literals;

const WallTime kDay = WallTime(std::chrono::seconds(1797500000));  // 2026-12-17

enum class Plant { kSymlink, kFifo };

// What is under `path` itself: S_IFLNK, S_IFIFO, S_IFREG, or 0 when nothing.
mode_t typeAt(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & S_IFMT;
}

// Runs `act`, which must not wait on the FIFO at `fifo`. Should it wait all the same, the test
// fails and the FIFO's other ends are opened and closed, so that it ends rather than hangs: a
// reader waiting for a writer (or for data) then meets the end of the file, and a writer
// waiting for a reader writes into the pipe.
Error withoutWaitingOn(const std::string& fifo, const std::function<Error()>& act) {
  std::future<Error> done = std::async(std::launch::async, act);
  if (done.wait_for(10s) == std::future_status::ready) return done.get();
  ADD_FAILURE() << "blocked on the FIFO " << fifo;
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (writer >= 0) ::close(writer);
  Error e = done.get();
  if (reader >= 0) ::close(reader);
  return e;
}

class PlantedFiles : public ::testing::Test {
 protected:
  test::TempDir dir;

  // The operation that meets the planted name, on a store in `dir`.
  struct Case {
    std::string what;
    std::string name;  // planted in dir
    std::function<Error()> act;
  };

  std::vector<Case> cases() {
    auto counter = [this] {
      RequestIDSource source("S", dir.file("S.reqids"), localFileSystem());
      return source.next(kDay).err;
    };
    const ResetWindowFile window(dir.file("S.window"), localFileSystem());
    return {
        {"the counter read", "S.reqids", counter},
        {"the counter saved", "S.reqids.tmp", counter},
        {"the window read", "S.window", [window] { return window.load().err; }},
        {"the window saved", "S.window", [window] { return window.save(kDay); }},
        {"the window's temporary file", "S.window.tmp", [window] { return window.save(kDay); }},
    };
  }
};

// A symlink to a file of the attacker's choosing: the target keeps its bytes and the link stays
// a link, whether the operation reads or writes under that name.
TEST_F(PlantedFiles, ASymlinkIsNeitherFollowedNorReplaced) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    const std::string target = dir.file("target-" + c.name);
    // A counter and a window start alike, so that a read through the link would succeed.
    test::writeFile(target, "5\n");
    const std::string planted = dir.file(c.name);
    ASSERT_EQ(::symlink(target.c_str(), planted.c_str()), 0);

    Error e = c.act();
    EXPECT_TRUE(e);
    EXPECT_NE(e.message().find(planted + ": a symbolic link, not a regular file"),
              std::string::npos)
        << e.message();
    EXPECT_EQ(test::readFile(target), "5\n");
    EXPECT_EQ(typeAt(planted), S_IFLNK);
    EXPECT_EQ(::unlink(planted.c_str()), 0);
  }
}

TEST_F(PlantedFiles, AFifoIsAnErrorWithItsPath) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    const std::string planted = dir.file(c.name);
    ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
    Error e = withoutWaitingOn(planted, c.act);
    EXPECT_TRUE(e);
    EXPECT_NE(e.message().find(planted + ": a FIFO, not a regular file"), std::string::npos)
        << e.message();
    EXPECT_EQ(typeAt(planted), S_IFIFO);
    EXPECT_EQ(::unlink(planted.c_str()), 0);
  }
}

// What a crash leaves, a regular file under the temporary name, is no hijack: the save goes on.
TEST_F(PlantedFiles, ACrashesTemporaryFileGivesWay) {
  test::writeFile(dir.file("S.reqids.tmp"), "half");
  RequestIDSource source("S", dir.file("S.reqids"), localFileSystem());
  EXPECT_EQ(*source.next(kDay).value, "S-20261217-1");
  EXPECT_EQ(test::readFile(dir.file("S.reqids")), "1000\n");
  EXPECT_EQ(typeAt(dir.file("S.reqids.tmp")), 0u);

  const ResetWindowFile window(dir.file("S.window"), localFileSystem());
  test::writeFile(dir.file("S.window.tmp"), "half");
  ASSERT_FALSE(window.save(kDay));
  EXPECT_EQ(*window.load().value, std::optional<WallTime>(kDay));
}

// The settings file may be a symlink (configuration tools install them so) to a regular file,
// but what it leads to is never a FIFO that the gateway waits on.
TEST_F(PlantedFiles, TheSettingsFileIsReadWithoutWaiting) {
  const std::string real = dir.file("real.toml");
  test::writeFile(real,
                  "[session.LP]\nhost = \"h\"\nport = 1\nsender_comp_id = \"S\"\n"
                  "target_comp_id = \"T\"\n");
  const std::string link = dir.file("gateway.toml");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  Result<GatewayConfig> linked = loadSettingsFile(link, test::mapEnv({}));
  ASSERT_FALSE(linked.err) << linked.err.message();
  EXPECT_EQ(linked.value.get().sessions.at(0).Host, "h");

  const std::string fifo = dir.file("fifo.toml");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string toFifo = dir.file("to-fifo.toml");
  ASSERT_EQ(::symlink(fifo.c_str(), toFifo.c_str()), 0);
  for (const std::string& path : {fifo, toFifo}) {
    SCOPED_TRACE(path);
    Error e = withoutWaitingOn(fifo, [&] { return loadSettingsFile(path, test::mapEnv({})).err; });
    EXPECT_EQ(e.code(), ErrorCode::kConfiguration);
    EXPECT_EQ(e.message(), path + ": a FIFO, not a regular file");
  }
}

}  // namespace
}  // namespace fix
