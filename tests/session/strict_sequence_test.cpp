// strict_sequence against a scripted provider: a MsgSeqNum below the expected one without
// PossDupFlag ends the session with a Logout that says so; a marked resend does not.
#include <gtest/gtest.h>

#include "session_fixture.hpp"

namespace fix::test {
namespace {

using namespace std::chrono_literals;

class StrictSequence : public ScriptedSession {
 protected:
  void SetUp() override {
    GatewayConfig config = loadConfig(mapEnv({{"FIX_STORE_DIR", dir.path()},
                                              {"ORLEQ_HOST", "127.0.0.1"},
                                              {"ORLEQ_PORT", std::to_string(peer.port())},
                                              {"ORLEQ_USE_PROXY", "false"}}));
    for (SessionConfig& s : config.sessions) s.StrictSequence = true;
    gw = makeGateway(std::move(config), timings(), {});
    logon();
  }
  const std::string quote = "262=R1|55=XAUUSD|268=1|269=0|270=10|271=1|";
};

TEST_F(StrictSequence, ANumberTooLowEndsTheSession) {
  conn->send(fromPeer("W", quote));  // 2
  // A resent copy below the expected number is fine.
  conn->send(fromPeer("W", "43=Y|122=20260101-09:00:00.000|" + quote, 2));
  conn->send(fromPeer("1", "112=sync|"));  // 3
  ASSERT_TRUE(expectFromGateway("0"));
  EXPECT_EQ(status(), "LOGGED_IN");

  conn->send(fromPeer("W", quote, 2));  // the counterparty started again, unmarked
  std::optional<std::string> logout = expectFromGateway("5");
  ASSERT_TRUE(logout);
  EXPECT_EQ(extractTag(*logout, "58"), "MsgSeqNum too low, expecting 4 but received 2");
  EXPECT_TRUE(waitStatus("DISCONNECTED"));
  EXPECT_TRUE(
      log.contains("[FIX] MsgSeqNum too low, expecting 4 but received 2 from ORLEQ Market "
                   "Data Feed; ending the session"));
  // The two quotes before it, not the one that ended the session.
  EXPECT_TRUE(gw->GetMarketData().tryTake());
  EXPECT_TRUE(gw->GetMarketData().tryTake());
  EXPECT_FALSE(gw->GetMarketData().tryTake());
}

}  // namespace
}  // namespace fix::test
