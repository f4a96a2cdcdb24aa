// kill -9 of a gateway process at random moments of a burst of orders, again and again, against
// a scripted counterparty that records every message it receives. After each restart the
// counterparty asks for everything the dead process sent. Whatever the moment of the kill: no
// number is used twice, every order the counterparty saw comes back as a copy of itself, every
// other message it saw as a gap fill, and every order the dead process journaled comes back too.
//
// The normal suite makes a handful of kills; tests/faults/kill_loop makes hundreds
// (GW_KILL_LOOP_KILLS). The moments come from GW_KILL_LOOP_SEED when set, else from the
// random device, and the seed is printed so that a failing run can be made again.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include <fmt/ranges.h>

#include "fault_support.hpp"

namespace fix::test {
namespace {

int64_t numberOf(std::string_view msg) {
  return parseDecimalInt(extractTag(msg, "34")).value_or(0);
}

// What the counterparty remembers of a message: its type and its ClOrdID.
struct Seen {
  std::string type;
  std::string clOrdID;
};

// The orders journaled from byte `from` of the journal on, by number.
std::map<int64_t, std::string> journaledOrders(const std::string& path, std::streamoff from) {
  std::map<int64_t, std::string> orders;
  std::ifstream in(path, std::ios::binary);
  in.seekg(from);
  for (std::string line; std::getline(in, line);) {
    const size_t bar = line.find('|');
    if (bar == std::string::npos || line.find("^A35=D^A") == std::string::npos) continue;
    const std::optional<int64_t> seq = parseDecimalInt(std::string_view(line).substr(0, bar));
    const size_t id = line.find("^A11=");
    const size_t end = line.find("^A", id + 5);
    if (!seq || id == std::string::npos || end == std::string::npos) continue;
    orders[*seq] = line.substr(id + 5, end - id - 5);
  }
  return orders;
}

std::streamoff sizeOf(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<std::streamoff>(size);
}

TEST(KillLoop, OrdersSurviveKillsAtRandomMoments) {
  const char* killsText = std::getenv("GW_KILL_LOOP_KILLS");
  const int kills = killsText != nullptr ? std::atoi(killsText) : 5;
  const char* seedText = std::getenv("GW_KILL_LOOP_SEED");
  const uint64_t seed =
      seedText != nullptr ? std::strtoull(seedText, nullptr, 10) : std::random_device{}();
  std::printf("kill loop: %d kills, GW_KILL_LOOP_SEED=%llu\n", kills,
              static_cast<unsigned long long>(seed));
  SCOPED_TRACE(fmt::format("GW_KILL_LOOP_SEED={}", seed));
  std::mt19937_64 random(seed);
  // Killed after this many new messages seen: from within the first orders to well into a
  // burst.
  std::uniform_int_distribution<int> messagesBeforeKill(1, 1500);

  TempDir store;
  ScriptedPeer peer;
  const std::string journal = store.file("ORLEQ2.msgs");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::map<std::string, std::string> env = {
      {kHolderRoleVariable, "orders"}, {"FIX_STORE_DIR", store.path()},
      {"ORLEQ_HOST", "127.0.0.1"},     {"ORLEQ_PORT", std::to_string(peer.port())},
      {"ORLEQ_USE_PROXY", "false"},
  };
  int64_t peerSeq = 0;
  auto fromPeer = [&](std::string_view type, std::string_view fields) {
    return peerMessage(fmt::format("35={}|49=ORLEQ|56=ORLEQ2|34={}|52=20260101-10:00:00.000|{}",
                                   type, ++peerSeq, fields));
  };

  int64_t highest = 0;                             // the highest new number seen on the wire
  std::map<int64_t, Seen> seenBefore;              // what the previous process was seen sending
  std::map<int64_t, std::string> journaledBefore;  // the orders it journaled
  size_t orders = 0;
  for (int round = 0; round <= kills; ++round) {
    SCOPED_TRACE(fmt::format("process {}", round + 1));
    ChildProcess child({self}, env);
    auto c = peer.accept(20s);
    ASSERT_NE(c, nullptr);
    auto logon = c->readMessage(20s);
    ASSERT_TRUE(logon);
    ASSERT_EQ(extractTag(*logon, "35"), "A");
    const int64_t logonSeq = numberOf(*logon);
    ASSERT_GT(logonSeq, highest) << "the Logon uses a number already seen: " << bars(*logon);
    highest = logonSeq;
    // The process has read its journal back (and cut a line its predecessor left half
    // written) before its Logon: what it journals from here on starts at this size.
    const std::streamoff journalStart = sizeOf(journal);
    ASSERT_TRUE(c->send(fromPeer("A", "98=0|108=30|")));
    ASSERT_TRUE(child.waitForLine("logged in", 20s))
        << fmt::format("{}", fmt::join(child.lines(), "\n"));

    // Everything the dead process may have sent, asked for again.
    const int64_t begin = seenBefore.empty() ? logonSeq : seenBefore.begin()->first;
    if (begin < logonSeq) {
      ASSERT_TRUE(c->send(fromPeer("2", fmt::format("7={}|16={}|", begin, logonSeq - 1))));
    }
    std::map<int64_t, std::string> answers;
    bool answered = begin >= logonSeq;
    const int killAfter = round == kills ? 0 : messagesBeforeKill(random);
    std::map<int64_t, Seen> seen;
    seen[logonSeq] = Seen{"A", ""};
    int fresh = 0;
    bool killed = false;
    while (auto m = c->readMessage(10s)) {
      const int64_t seq = numberOf(*m);
      if (containsTag(*m, "43", "Y")) {
        answers[seq] = *m;
        answered = answered || seq == logonSeq - 1;
      } else {
        ASSERT_GT(seq, highest) << "number used twice or out of order: " << bars(*m);
        highest = seq;
        seen[seq] = Seen{std::string(extractTag(*m, "35")), std::string(extractTag(*m, "11"))};
        ++fresh;
      }
      if (answered && fresh >= killAfter && !killed) {
        if (round == kills) break;
        ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
        killed = true;  // what is still in the socket was sent before the kill: read on
      }
    }
    ASSERT_TRUE(answered) << "no whole answer to the ResendRequest:\n"
                          << fmt::format("{}", fmt::join(child.lines(), "\n"));
    ASSERT_TRUE(killed || round == kills) << "the gateway process ended before it was killed:\n"
                                          << fmt::format("{}", fmt::join(child.lines(), "\n"));

    for (const auto& [seq, what] : seenBefore) {
      const auto answer = answers.find(seq);
      ASSERT_NE(answer, answers.end()) << "number " << seq << " seen and not answered";
      if (what.type == "D") {
        EXPECT_EQ(extractTag(answer->second, "35"), "D") << "order " << seq << " lost";
        EXPECT_EQ(extractTag(answer->second, "11"), what.clOrdID);
      } else {
        EXPECT_EQ(extractTag(answer->second, "35"), "4") << bars(answer->second);
      }
    }
    for (const auto& [seq, clOrdID] : journaledBefore) {
      const auto answer = answers.find(seq);
      ASSERT_NE(answer, answers.end()) << "journaled order " << seq << " not answered";
      EXPECT_EQ(extractTag(answer->second, "11"), clOrdID) << "journaled order " << seq << " lost";
    }
    if (::testing::Test::HasFatalFailure()) return;
    for (const auto& [seq, what] : seen) orders += what.type == "D" ? 1 : 0;
    seenBefore = std::move(seen);
    c.reset();
    if (round < kills) {
      ASSERT_TRUE(child.waitExit(20s));
    }
    journaledBefore = journaledOrders(journal, journalStart);
  }
  std::printf("kill loop: %zu orders seen\n", orders);
  EXPECT_GT(orders, static_cast<size_t>(kills));
}

}  // namespace
}  // namespace fix::test
