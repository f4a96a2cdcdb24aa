// kill -9 of a gateway process in the middle of a burst of sends and receives, and a restart
// from the same store: an outbound MsgSeqNum that reached the wire is never used again, and
// the next Logon's number is above all of them.
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <set>

#include "fault_support.hpp"
#include "sequence_store.hpp"

namespace fix::test {
namespace {

TEST(RestartAfterKill, NoOutboundNumberIsUsedTwice) {
  TempDir store;
  ScriptedPeer peer;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::map<std::string, std::string> env = {
      {kHolderRoleVariable, "burst"}, {"FIX_STORE_DIR", store.path()},
      {"ORLEQ_HOST", "127.0.0.1"},    {"ORLEQ_PORT", std::to_string(peer.port())},
      {"ORLEQ_USE_PROXY", "false"},
  };
  constexpr int kKills = 3;
  constexpr size_t kSeenBeforeKill = 400;

  // Every number seen on the wire, across all processes. Each sender writes in number order,
  // so every message must carry a number above all seen before it.
  int64_t highest = 0;
  size_t total = 0;
  auto onTheWire = [&](const std::string& msg, int round) {
    auto seq = parseDecimalInt(extractTag(msg, "34"));
    ASSERT_TRUE(seq) << bars(msg);
    EXPECT_GT(*seq, highest) << "round " << round << ": number " << *seq
                             << " already used or out of order: " << bars(msg);
    highest = std::max(highest, *seq);
    ++total;
  };

  std::atomic<int64_t> peerSeq = 0;
  auto fromPeer = [&](std::string_view type, std::string_view fields) {
    return peerMessage(fmt::format("35={}|49=ORLEQ|56=ORLEQ2|34={}|52=20260101-10:00:00.000|{}",
                                   type, ++peerSeq, fields));
  };

  for (int round = 0; round <= kKills; ++round) {
    SCOPED_TRACE(fmt::format("process {}", round + 1));
    ChildProcess child({self}, env);
    auto c = peer.accept(20s);
    ASSERT_NE(c, nullptr);
    auto logon = c->readMessage(20s);
    ASSERT_TRUE(logon);
    ASSERT_EQ(extractTag(*logon, "35"), "A");
    onTheWire(*logon, round);
    if (round == kKills) break;  // the Logon after the last restart was all there was to see

    ASSERT_TRUE(c->send(fromPeer("A", "98=0|108=30|")));
    ASSERT_TRUE(child.waitForLine("logged in", 20s));

    // The peer's half of the burst: heartbeats and TestRequests as fast as the socket takes
    // them, until the connection dies with the process.
    std::atomic<bool> stop = false;
    std::jthread sender([&] {
      for (int i = 0; !stop; ++i) {
        if (!c->send(i % 2 ? fromPeer("0", "") : fromPeer("1", fmt::format("112=t{}|", i)))) return;
      }
    });
    size_t seen = 0;
    while (auto m = c->readMessage(10s)) {
      onTheWire(*m, round);
      if (++seen == kSeenBeforeKill) {
        ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
      }
    }
    stop = true;
    sender.join();
    ASSERT_GE(seen, kSeenBeforeKill) << "the gateway process ended before it was killed";

    // What the dead process left behind already covers everything it put on the wire.
    StoredNumbers numbers;
    ASSERT_EQ(readSequenceFile(store.file("ORLEQ2.seqnums"), numbers), LoadOutcome::kLoaded);
    EXPECT_GE(numbers.out, highest);
  }
  EXPECT_GT(total, kKills * kSeenBeforeKill);
}

}  // namespace
}  // namespace fix::test
