// A store directory that cannot be created: the session logs on and runs all the same, its
// numbers go on in memory, and so do the messages it answers resend requests with. And a disk
// that fills up while the session runs: nothing goes out until the numbers can be saved again.
#include <cerrno>
#include <cstring>
#include <memory>

#include "fault_support.hpp"
#include "faulty_file_system.hpp"
#include "store/sequence_store.hpp"

namespace fix::test {
namespace {

class BrokenStore : public FaultSession {
 protected:
  // On a logged-in session: exchanges that each take an outbound number, crossing from one
  // digit to two so that a sequence file would have to grow, then a resend of a stored message.
  // The numbers go on one by one and the copy comes from the in-memory store.
  void exchangeAndResend() {
    int64_t expected = info().OutSeqNum;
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

// A disk that fills up after the logon and has room again later: the store's writes fail with
// ENOSPC in between. Nothing is sent meanwhile (a number that could not be saved is not used):
// a request fails with the reason, a TestRequest goes unanswered. Said once when saving starts
// to fail and once when it works again; then the numbers go on from the last one sent, without
// a hole, and the stored messages are resent from the journal.
TEST_F(BrokenStore, DiskThatFillsUpAndRecovers) {
  const std::string storeDir = dir.file("store");
  auto fs = std::make_shared<FaultyFileSystem>();
  start({{"FIX_STORE_DIR", storeDir}}, {}, SessionEnvironment{.files = fs});
  const std::string seqPath = storeDir + "/ORLEQ2.seqnums";
  // The files exist and are written while there is room...
  ASSERT_NO_FATAL_FAILURE(logon());
  ASSERT_TRUE(std::filesystem::exists(seqPath));
  StoredNumbers before;
  ASSERT_EQ(readSequenceFile(seqPath, before), LoadOutcome::kLoaded);
  // ...then the disk is full.
  fs->failWrites(ENOSPC);
  const int64_t sent = info().OutSeqNum;
  conn->send(fromPeer("1", "112=full|"));
  // The reader takes messages one at a time: once the next one is in, the TestRequest's
  // answer has been tried.
  conn->send(fromPeer("0", "112=after|"));
  ASSERT_TRUE(log.waitFor("112=after|")) << log.dump();
  auto refused = gw->SubscribeMarketData("ORLEQ2", "XAUUSD");
  ASSERT_TRUE(refused.err);
  EXPECT_TRUE(refused.err.message().find(std::strerror(ENOSPC)) != std::string::npos)
      << refused.err.message();
  EXPECT_EQ(info().OutSeqNum, sent);
  EXPECT_GT(fs->failedWrites(), 0);
  const std::string failing = "[FIX] Cannot save sequence numbers for ORLEQ2: ";
  EXPECT_EQ(log.count(failing), 1u) << log.dump();
  EXPECT_TRUE(log.contains(failing + "write " + seqPath)) << log.dump();
  EXPECT_FALSE(log.contains("works again"));

  // The sequence file still holds the last pair written before, never a torn one.
  StoredNumbers during;
  EXPECT_EQ(readSequenceFile(seqPath, during), LoadOutcome::kLoaded);
  EXPECT_EQ(during.out, before.out);

  // Room again: the first message the peer sees takes the number after the last one sent.
  fs->recover();
  exchangeAndResend();
  EXPECT_EQ(log.count("[FIX] Saving sequence numbers for ORLEQ2 works again (" + seqPath + ")"), 1u)
      << log.dump();
  EXPECT_EQ(log.count(failing), 1u);
  StoredNumbers after;
  ASSERT_EQ(readSequenceFile(seqPath, after), LoadOutcome::kLoaded);
  EXPECT_EQ(after.out, info().OutSeqNum);
  EXPECT_EQ(after.in, info().InSeqNum);
}

}  // namespace
}  // namespace fix::test
