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
    const int64_t logonSeq = info().InSeqNum + 1;
    c->send(fromPeer("A", "98=0|108=30|", logonSeq));
    if (i % 2 == 0) {
      ASSERT_TRUE(waitStatus("LOGGED_IN")) << "cycle " << i << "\n" << log.dump();
    }
    {
      // The counterparty answers the Logout as a real one does, so that a logged-on session's
      // Disconnect reads the answer instead of waiting for it.
      std::jthread answer([&] {
        if (auto m = c->readMessage(5s); m && extractTag(*m, "35") == "5")
          c->send(fromPeer("5", "", logonSeq + 1));
      });
      ASSERT_FALSE(gw->Disconnect("ORLEQ2"));
    }
    ASSERT_EQ(status(), "DISCONNECTED") << "cycle " << i;
    EXPECT_TRUE(c->waitClosed(5s)) << "cycle " << i;
  }
  EXPECT_TRUE(eventually([&] { return threadCount() <= threadsBefore; }, 30s))
      << threadCount() << " threads now, " << threadsBefore << " before the cycles";
}

}  // namespace
}  // namespace fix::test
