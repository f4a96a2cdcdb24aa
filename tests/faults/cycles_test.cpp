// A thousand Connect/Disconnect cycles against a scripted peer. Under ThreadSanitizer this is
// the race hunt of connect, logon, reader, heartbeat and Disconnect; under AddressSanitizer with
// leak detection, the leak hunt. Half the cycles disconnect only once the session is logged
// in, the other half while the logon answer is still on its way.
#include <thread>

#include "fault_support.hpp"

namespace fix::test {
namespace {

using Cycles = FaultSession;

TEST_F(Cycles, AThousandConnectsAndDisconnectsLeaveNothingBehind) {
  start();
  // ThreadSanitizer starts a helper thread of its own at the first thread creation and keeps it
  // for the life of the process; create one thread first so that helper is in the baseline.
  std::thread([] {}).join();
  const size_t threadsBefore = threadCount();
  for (int i = 0; i < 1000; ++i) {
    ASSERT_FALSE(gw->Connect("ORLEQ2")) << "cycle " << i;
    auto c = peer.accept();
    ASSERT_NE(c, nullptr) << "cycle " << i;
    ASSERT_TRUE(c->readMessage()) << "cycle " << i << "\n" << log.dump();
    c->send(fromPeer("A", "98=0|108=30|", info().InSeqNum + 1));
    if (i % 2 == 0) {
      ASSERT_TRUE(waitStatus("LOGGED_IN")) << "cycle " << i << "\n" << log.dump();
    }
    ASSERT_FALSE(gw->Disconnect("ORLEQ2"));
    ASSERT_EQ(status(), "DISCONNECTED") << "cycle " << i;
    EXPECT_TRUE(c->waitClosed(5s)) << "cycle " << i;
  }
  EXPECT_TRUE(eventually([&] { return threadCount() <= threadsBefore; }, 30s))
      << threadCount() << " threads now, " << threadsBefore << " before the cycles";
}

}  // namespace
}  // namespace fix::test
