// resend_request_chunk_size against a scripted provider: a large gap is asked for in ranges of
// at most that many, each once the one before is filled, by resent messages or a gap fill.
#include <gtest/gtest.h>

#include "session_fixture.hpp"

namespace fix::test {
namespace {

using namespace std::chrono_literals;

class ResendChunks : public ScriptedSession {
 protected:
  void SetUp() override {
    GatewayConfig config = loadConfig(mapEnv({{"FIX_STORE_DIR", dir.path()},
                                              {"ORLEQ_HOST", "127.0.0.1"},
                                              {"ORLEQ_PORT", std::to_string(peer.port())},
                                              {"ORLEQ_USE_PROXY", "false"}}));
    for (SessionConfig& s : config.sessions) s.ResendRequestChunkSize = 2;
    gw = makeGateway(std::move(config), timings(), {});
    logon();  // the peer's Logon is 1
  }
  std::string range(const std::string& request) {
    return std::string(extractTag(request, "7")) + "-" + std::string(extractTag(request, "16"));
  }
  void resent(int64_t seq) { conn->send(fromPeer("0", "43=Y|122=20260101-09:00:00.000|", seq)); }
};

TEST_F(ResendChunks, ALargeGapIsAskedForInRanges) {
  conn->send(fromPeer("0", "", 8));  // 2 to 7 missing
  std::optional<std::string> first = expectFromGateway("2");
  ASSERT_TRUE(first);
  EXPECT_EQ(range(*first), "2-3");
  resent(2);
  resent(3);
  std::optional<std::string> second = expectFromGateway("2");
  ASSERT_TRUE(second);
  EXPECT_EQ(range(*second), "4-5");
  // A gap fill that covers the range asks for the next one too.
  conn->send(peerMessage("35=4|49=ORLEQ|56=ORLEQ2|34=4|43=Y|52=20260101-10:00:00.000|123=Y|36=6|"));
  std::optional<std::string> third = expectFromGateway("2");
  ASSERT_TRUE(third);
  EXPECT_EQ(range(*third), "6-7");
  resent(6);
  resent(7);
  // Filled: the next message out is the answer to a TestRequest, no further request.
  conn->send(fromPeer("1", "112=sync|", 9));
  std::optional<std::string> next = conn->readMessage(5s);
  ASSERT_TRUE(next);
  EXPECT_EQ(extractTag(*next, "35"), "0") << bars(*next);
}

}  // namespace
}  // namespace fix::test
