// An inbound gap stays outstanding until it is filled, across reconnects and restarts: a
// ResendRequest that went unanswered is asked again after the next logon, and only the
// messages, a gap fill or a reset settle it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fake_session.hpp"
#include "wire/framing.hpp"

namespace fix::test {
namespace {

Timings quietTimings() {
  Timings t = fastTimings();
  t.heartbeatInterval = std::chrono::hours(1);
  return t;
}

// The ResendRequests the session wrote on its current stream, as "begin-end".
std::vector<std::string> resendRequests(const FakeSessionGateway& f) {
  std::vector<std::string> out;
  for (const std::string& w : f.stream->writes())
    if (extractTag(w, "35") == "2")
      out.push_back(std::string(extractTag(w, "7")) + "-" + std::string(extractTag(w, "16")));
  return out;
}

TEST(OutstandingGaps, AreAskedAgainAfterEveryLogonUntilFilled) {
  LogCapture log;
  FakeSessionGateway f(quietTimings());
  const std::string gaps = f.dir.file("ORLEQ2.gaps");
  f.logOn();  // the peer's 1
  EXPECT_FALSE(std::filesystem::exists(gaps));
  f.stream->feed(f.fromPeer("0", "", 5));  // 2 to 4 missing
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(resendRequests(f), std::vector<std::string>{"2-4"});
  EXPECT_EQ(readFile(gaps), "2-4\n");

  // Dropped before any answer: the next logon asks again.
  ASSERT_FALSE(f.gateway().Disconnect("ORLEQ2"));
  f.peerSeq = 5;
  f.logOn();
  ASSERT_TRUE(f.settle()) << log.dump();
  EXPECT_EQ(resendRequests(f), std::vector<std::string>{"2-4"});
  EXPECT_TRUE(log.contains(
      "[FIX] Messages 2 to 4 from ORLEQ Market Data Feed are still missing, asking again"));

  // Part of it comes: 3 resent, 2 filled. 4 is still missing, also after a restart.
  f.stream->feed(f.fromPeer("0", "43=Y|122=20260101-10:00:00.000|", 3));
  f.stream->feed(f.fromPeer("4", "43=Y|123=Y|36=3|", 2));
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(readFile(gaps), "4-4\n");
  f.restart();
  f.peerSeq = f.info().InSeqNum;
  f.logOn();
  ASSERT_TRUE(f.settle()) << log.dump();
  EXPECT_EQ(resendRequests(f), std::vector<std::string>{"4-4"});

  // Filled at last: nothing is outstanding, and the next logon asks for nothing.
  f.stream->feed(f.fromPeer("0", "43=Y|122=20260101-10:00:00.000|", 4));
  ASSERT_TRUE(f.settle());
  EXPECT_FALSE(std::filesystem::exists(gaps));
  ASSERT_FALSE(f.gateway().Disconnect("ORLEQ2"));
  f.logOn();
  ASSERT_TRUE(f.settle());
  EXPECT_TRUE(resendRequests(f).empty());
}

// A reset settles every gap: the numbers it named will never come.
TEST(OutstandingGaps, AResetSettlesThem) {
  struct Case {
    const char* label;
    std::string answer;  // the counterparty's Logon answer fields
    std::map<std::string, std::string> vars;
  };
  const std::vector<Case> cases = {
      {"the counterparty resets at logon", "98=0|108=30|141=Y|", {}},
      {"our numbers reset at logon", "98=0|108=30|", {{"FIX_RESET_SEQ", "true"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    TempDir store;
    auto vars = c.vars;
    vars.emplace("FIX_STORE_DIR", store.path());
    {
      FakeSessionGateway first(quietTimings(), {{"FIX_STORE_DIR", store.path()}});
      first.logOn();
      first.stream->feed(first.fromPeer("0", "", 9));
      ASSERT_TRUE(first.settle());
    }
    ASSERT_EQ(readFile(store.file("ORLEQ2.gaps")), "2-8\n");
    FakeSessionGateway f(quietTimings(), vars);
    f.peerSeq = 0;
    f.logOn(c.answer);
    ASSERT_TRUE(f.settle());
    EXPECT_TRUE(resendRequests(f).empty()) << log.dump();
    EXPECT_FALSE(std::filesystem::exists(store.file("ORLEQ2.gaps")));
  }
}

}  // namespace
}  // namespace fix::test
