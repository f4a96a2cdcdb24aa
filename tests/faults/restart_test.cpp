// kill -9 of a gateway process in the middle of a burst of sends and receives, and a restart
// from the same store: an outbound MsgSeqNum that reached the wire is never used again, and
// the next Logon's number is above all of them; an inbound one whose record reached the
// application is never taken as new again.
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

#include <fmt/ranges.h>

#include "fault_support.hpp"
#include "store/sequence_store.hpp"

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

    // The peer's half of the burst: TestRequests and heartbeats as fast as the gateway answers
    // them, until the connection dies with the process. The peer stays at most kWindow
    // TestRequests ahead of the answers: a peer that writes without bound while the gateway's
    // reader waits to write its answer fills both directions, and the kernel then drops
    // loopback segments and backs off for seconds, which would end the burst early.
    constexpr int kWindow = 64;
    std::mutex flowMu;
    std::condition_variable flowCv;
    int answered = 0;
    bool stop = false;
    std::jthread sender([&] {
      for (int i = 0;; ++i) {
        {
          std::unique_lock lock(flowMu);
          flowCv.wait(lock, [&] { return stop || i - answered < kWindow; });
          if (stop) return;
        }
        if (!c->send(fromPeer("1", fmt::format("112=t{}|", i)))) return;
        if (!c->send(fromPeer("0", ""))) return;
      }
    });
    size_t seen = 0;
    while (auto m = c->readMessage(10s)) {
      onTheWire(*m, round);
      std::string_view testReqID = extractTag(*m, "112");
      if (extractTag(*m, "35") == "0" && testReqID.starts_with("t")) {
        std::lock_guard lock(flowMu);
        answered = std::max(
            answered, static_cast<int>(parseDecimalInt(testReqID.substr(1)).value_or(-1)) + 1);
        flowCv.notify_one();
      }
      if (++seen == kSeenBeforeKill) {
        EXPECT_EQ(::kill(child.pid(), SIGKILL), 0);
      }
    }
    {
      std::lock_guard lock(flowMu);
      stop = true;
    }
    flowCv.notify_one();
    sender.join();
    ASSERT_GE(seen, kSeenBeforeKill) << "the gateway process ended before it was killed:\n"
                                     << fmt::format("{}", fmt::join(child.lines(), "\n"));

    // What the dead process left behind already covers everything it put on the wire.
    StoredNumbers numbers;
    ASSERT_EQ(readSequenceFile(store.file("ORLEQ2.seqnums"), numbers), LoadOutcome::kLoaded);
    EXPECT_GE(numbers.out, highest);
  }
  EXPECT_GT(total, kKills * kSeenBeforeKill);
}

// kill -9 of a gateway process while its reader is in the middle of handing on the records of
// one read (held there by the application's callback): the numbers on disk already cover every
// record the application got, so after a restart no message that reached it can be taken as
// new again. Held at the first, a middle and the last record of a read.
TEST(RestartAfterKill, NoInboundNumberIsAcceptedTwice) {
  TempDir store;
  ScriptedPeer peer;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  constexpr int64_t kBurst = 40;
  const int64_t heldAt[] = {1, kBurst / 2, kBurst};

  int64_t peerSeq = 0;
  auto fromPeer = [&](std::string_view type, std::string_view fields) {
    return peerMessage(fmt::format("35={}|49=ORLEQ|56=ORLEQ2|34={}|52=20260101-10:00:00.000|{}",
                                   type, ++peerSeq, fields));
  };
  std::set<int64_t> handedOn;  // the numbers of every record the application got, all processes
  for (int64_t held : heldAt) {
    SCOPED_TRACE(fmt::format("held at record {} of the read", held));
    // The Logon answer takes the next number, then the burst follows it.
    const int64_t holdNumber = peerSeq + 1 + held;
    ChildProcess child({self}, {{kHolderRoleVariable, "receive"},
                                {"GW_FAULTS_STOP_AT", fmt::format("q{}", holdNumber)},
                                {"FIX_STORE_DIR", store.path()},
                                {"ORLEQ_HOST", "127.0.0.1"},
                                {"ORLEQ_PORT", std::to_string(peer.port())},
                                {"ORLEQ_USE_PROXY", "false"}});
    auto c = peer.accept(20s);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->readMessage(20s));
    ASSERT_TRUE(c->send(fromPeer("A", "98=0|108=30|")));
    ASSERT_TRUE(child.waitForLine("logged in", 20s));

    // One write, so that the gateway reads the burst in as few reads as the kernel allows.
    std::string burst;
    for (int64_t i = 0; i < kBurst; ++i) {
      const int64_t seq = peerSeq + 1;
      burst += fromPeer("W", fmt::format("262=q{}|55=XAUUSD|268=2|269=0|270=2345.10|271=5|"
                                         "269=1|270=2345.60|271=5|",
                                         seq));
    }
    ASSERT_TRUE(c->send(burst));
    ASSERT_TRUE(child.waitForLine(fmt::format("holding q{}", holdNumber), 20s))
        << fmt::format("{}", fmt::join(child.lines(), "\n"));
    // Every record line came before the holding line; kill() returns once the process is gone.
    child.kill();

    int64_t highest = 0;
    for (const std::string& line : child.lines()) {
      if (!line.starts_with("record q")) continue;
      const int64_t seq = parseDecimalInt(line.substr(8)).value_or(-1);
      EXPECT_TRUE(handedOn.insert(seq).second) << "record " << seq << " handed on twice";
      highest = std::max(highest, seq);
    }
    EXPECT_EQ(highest, holdNumber);
    StoredNumbers numbers;
    ASSERT_EQ(readSequenceFile(store.file("ORLEQ2.seqnums"), numbers), LoadOutcome::kLoaded);
    EXPECT_GE(numbers.in, highest);
  }
}

}  // namespace
}  // namespace fix::test
