// A store directory that cannot be created, and one on a file system that fills up while the
// session runs: the session logs on and runs all the same, its numbers go on in memory, and the
// in-memory store still answers resend requests.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "fault_support.hpp"
#include "store/sequence_store.hpp"

namespace fix::test {
namespace {

class BrokenStore : public FaultSession {
 protected:
  // On a logged-in session: exchanges that each take an outbound number, crossing from one
  // digit to two so that a sequence file would have to grow, then a resend of a stored message.
  // The numbers go on one by one and the copy comes from the in-memory store.
  void exchangeAndResend() {
    int64_t expected = session().OutSeqNum.load();
    for (int i = 0; i < 12; ++i) {
      conn->send(fromPeer("1", fmt::format("112=t{}|", i)));
      auto hb = expectFromGateway("0");
      ASSERT_TRUE(hb) << log.dump();
      EXPECT_EQ(extractTag(*hb, "34"), std::to_string(++expected));
    }
    auto mdReqID = gw->SubscribeMarketData("ORLEQ2", "XAUUSD");
    ASSERT_FALSE(mdReqID.err);
    auto request = expectFromGateway("V");
    ASSERT_TRUE(request);
    EXPECT_EQ(extractTag(*request, "34"), std::to_string(++expected));
    EXPECT_EQ(gw->GetDetailedStatus().at("ORLEQ2").OutSeqNum, expected);

    conn->send(fromPeer("2", fmt::format("7={}|16={}|", expected, expected)));
    auto copy = expectFromGateway("V");
    ASSERT_TRUE(copy) << log.dump();
    EXPECT_TRUE(containsTag(*copy, "43", "Y"));
    EXPECT_EQ(extractTag(*copy, "262"), mdReqID.value);
    EXPECT_EQ(status(), "LOGGED_IN");
  }
};

TEST_F(BrokenStore, DirectoryThatCannotBeCreated) {
  // A regular file where a directory should be: creation fails even for root.
  writeFile(dir.file("blocker"), "not a directory");
  const std::string storeDir = dir.file("blocker") + "/store";
  start({{"FIX_STORE_DIR", storeDir}});
  EXPECT_TRUE(log.contains("[FIX] No stored sequence numbers for ORLEQ2, starting fresh"));
  EXPECT_EQ(extractTag(logon(), "34"), "1");
  exchangeAndResend();
  EXPECT_EQ(readFile(dir.file("blocker")), "not a directory");
}

// A tiny tmpfs (root only; skipped where mounting is not allowed), filled to the last byte
// after the logon.
class TinyFileSystem {
 public:
  explicit TinyFileSystem(const std::string& at) : path_(at) {
    std::filesystem::create_directories(path_);
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=16k") == 0;
    if (!mounted_) mountError_ = std::strerror(errno);
  }
  ~TinyFileSystem() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& mountError() const { return mountError_; }
  // Writes a filler file until the file system refuses more; true when it ended with ENOSPC.
  bool fill() {
    const std::string filler = path_ + "/filler";
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return errno == ENOSPC;
    const std::string block(512, 'f');
    int err = 0;
    for (;;) {
      if (::write(fd, block.data(), block.size()) < 0) {
        err = errno;
        break;
      }
    }
    ::close(fd);
    return err == ENOSPC;
  }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string mountError_;
};

TEST_F(BrokenStore, FileSystemThatFillsUp) {
  TinyFileSystem fs(dir.file("tiny"));
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << fs.mountError();
  const std::string storeDir = dir.file("tiny") + "/store";
  start({{"FIX_STORE_DIR", storeDir}});
  // The files exist and are written while there is room...
  ASSERT_NO_FATAL_FAILURE(logon());
  ASSERT_TRUE(std::filesystem::exists(storeDir + "/ORLEQ2.seqnums"));
  // ...then the disk is full.
  ASSERT_TRUE(fs.fill());
  const int64_t before = session().OutSeqNum.load();
  exchangeAndResend();

  // The sequence file still holds one whole pair (the last one that fitted), never a torn one.
  StoredNumbers numbers;
  EXPECT_EQ(readSequenceFile(storeDir + "/ORLEQ2.seqnums", numbers), LoadOutcome::kLoaded);
  EXPECT_GE(numbers.out, before);
  EXPECT_LE(numbers.out, session().OutSeqNum.load());
}

}  // namespace
}  // namespace fix::test
