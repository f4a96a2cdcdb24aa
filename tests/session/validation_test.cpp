// A session that checks received messages against a data dictionary: an invalid one is
// answered with a Reject giving the reason and goes no further; a valid one is dispatched.
#include <gtest/gtest.h>

#include "session_fixture.hpp"

namespace fix::test {
namespace {

using namespace std::chrono_literals;

class Validation : public ScriptedSession {
 protected:
  void SetUp() override {
    GatewayConfig config = loadConfig(mapEnv({{"FIX_STORE_DIR", dir.path()},
                                              {"ORLEQ_HOST", "127.0.0.1"},
                                              {"ORLEQ_PORT", std::to_string(peer.port())},
                                              {"ORLEQ_USE_PROXY", "false"}}));
    for (SessionConfig& s : config.sessions) {
      s.Dictionary = std::string(GW_TEST_DATA_DIR) + "/FIX44.xml";
      s.Validate = true;
    }
    gw = makeGateway(std::move(config), timings(), {});
    logon();
  }
};

TEST_F(Validation, AnInvalidMessageIsRejectedAndGoesNoFurther) {
  const std::string report = "37=P-1|11=C-1|150=0|39=0|55=XAUUSD|54=1|151=1|14=0|6=0|";
  const std::string invalid = fromPeer("8", report);  // without its ExecID
  conn->send(invalid);
  std::optional<std::string> reject = expectFromGateway("3");
  ASSERT_TRUE(reject);
  EXPECT_EQ(extractTag(*reject, "45"), extractTag(invalid, "34"));
  EXPECT_EQ(extractTag(*reject, "371"), "17");
  EXPECT_EQ(extractTag(*reject, "372"), "8");
  EXPECT_EQ(extractTag(*reject, "373"), "1");
  EXPECT_EQ(extractTag(*reject, "58"), "Required tag missing");

  conn->send(fromPeer("8", "17=E-1|" + report));
  conn->send(fromPeer("1", "112=sync|"));
  ASSERT_TRUE(expectFromGateway("0"));  // nothing else was sent before it
  // Everything before the TestRequest has been handled.
  EXPECT_TRUE(log.contains("[FIX] Sent Reject to ORLEQ Market Data Feed: RefSeqNum=" +
                           std::string(extractTag(invalid, "34")) +
                           ", RefTagID=17, Reason=1, Text=Required tag missing"))
      << log.dump();
  std::optional<ExecutionReport> r = gw->GetExecutionReports().tryTake();
  ASSERT_TRUE(r);  // the valid one
  EXPECT_EQ(r->ClOrdID, "C-1");
  EXPECT_FALSE(gw->GetExecutionReports().tryTake());
  // The invalid message was received all the same: its number counts.
  EXPECT_EQ(info().InSeqNum, peerSeq);
}

}  // namespace
}  // namespace fix::test
