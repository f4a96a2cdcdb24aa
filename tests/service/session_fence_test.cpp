// The fence of one session, two nodes on one in-memory store with a clock of the test's own:
// one holder at a time, numbers only from blocks this node created, the session given up at
// the deadline and when the next block is someone else's, and requests without an answer
// settled by what the store holds. The [failover] table's checks are here too.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "bus_settings.hpp"
#include "service.hpp"
#include "session_fence.hpp"
#include "test_support.hpp"

namespace fix::test {
namespace {

using service::KeyValue;
using service::KvEntry;
using service::SessionFence;
using Change = SessionFence::Change;

struct ManualSteadyClock {
  SessionFence::Clock::time_point t{std::chrono::hours(1)};
  SessionFence::Now now() {
    return [this] { return t; };
  }
};

// A bucket in memory: keys expire `ttl` after their last write (0: never), as a JetStream
// bucket's do; `down` answers nothing, `lostAnswers` writes and then answers nothing.
class MemoryKeyValue final : public KeyValue {
 public:
  MemoryKeyValue(ManualSteadyClock& clock, std::chrono::milliseconds ttl)
      : clock_(clock), ttl_(ttl) {}

  Result<std::optional<KvEntry>> get(const std::string& key) override {
    std::lock_guard lock(mu_);
    if (down) return noAnswer();
    const Entry* e = live(key);
    if (e == nullptr) return std::optional<KvEntry>();
    return std::optional<KvEntry>(e->entry);
  }
  Result<uint64_t> create(const std::string& key, const std::string& value) override {
    std::lock_guard lock(mu_);
    if (down) return noAnswer();
    if (live(key) != nullptr)
      return Error::format(ErrorCode::kIO, "create {}: wrong last sequence", key);
    return write(key, value);
  }
  Result<uint64_t> update(const std::string& key, const std::string& value,
                          uint64_t revision) override {
    std::lock_guard lock(mu_);
    if (down) return noAnswer();
    const Entry* e = live(key);
    if (e == nullptr || e->entry.revision != revision)
      return Error::format(ErrorCode::kIO, "update {}: wrong last sequence", key);
    return write(key, value);
  }
  Error put(const std::string& key, const std::string& value) override {
    std::lock_guard lock(mu_);
    if (down) return noAnswer();
    return write(key, value).err;
  }
  void erase(const std::string& key) {
    std::lock_guard lock(mu_);
    entries_.erase(key);
  }
  std::optional<std::string> value(const std::string& key) {
    std::lock_guard lock(mu_);
    const Entry* e = live(key);
    if (e == nullptr) return std::nullopt;
    return e->entry.value;
  }

  bool down = false;
  int lostAnswers = 0;

 private:
  struct Entry {
    KvEntry entry;
    SessionFence::Clock::time_point written;
  };
  static Error noAnswer() { return Error::make(ErrorCode::kTimeout, "no answer"); }
  const Entry* live(const std::string& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    if (ttl_.count() > 0 && clock_.t >= it->second.written + ttl_) {
      entries_.erase(it);
      return nullptr;
    }
    return &it->second;
  }
  Result<uint64_t> write(const std::string& key, const std::string& value) {
    entries_[key] = Entry{KvEntry{value, ++revision_}, clock_.t};
    if (lostAnswers > 0) {
      --lostAnswers;
      return noAnswer();
    }
    return revision_;
  }
  ManualSteadyClock& clock_;
  std::chrono::milliseconds ttl_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  uint64_t revision_ = 0;
};

service::FailoverSettings settings(const std::string& node) {
  service::FailoverSettings s;
  s.enabled = true;
  s.node = node;
  s.ttl = std::chrono::milliseconds(3000);
  s.margin = std::chrono::milliseconds(1000);
  s.renewEvery = std::chrono::milliseconds(500);
  s.pollEvery = std::chrono::milliseconds(250);
  s.blockSize = 10;
  return s;
}

struct TwoNodes {
  ManualSteadyClock clock;
  std::shared_ptr<MemoryKeyValue> leases =
      std::make_shared<MemoryKeyValue>(clock, std::chrono::milliseconds(3000));
  std::shared_ptr<MemoryKeyValue> blocks =
      std::make_shared<MemoryKeyValue>(clock, std::chrono::milliseconds(0));
  SessionFence a{"S1", settings("A"), leases, blocks, clock.now(), [] { return "a"; }};
  SessionFence b{"S1", settings("B"), leases, blocks, clock.now(), [] { return "b"; }};
  int closedA = 0;
  TwoNodes() {
    a.attach([this] { ++closedA; });
  }
  void advance(std::chrono::milliseconds d) { clock.t += d; }
  // Uses numbers from..to on `f`, running its rounds as its owner would when a block is wanted.
  void use(SessionFence& f, int64_t from, int64_t to) {
    for (int64_t n = from; n <= to; ++n) {
      ASSERT_FALSE(f.admit(n)) << n;
      (void)f.step();
    }
  }
};

TEST(SessionFence, OneHolderAtATimeAndItsNumbersComeFromItsOwnBlocks) {
  TwoNodes t;
  EXPECT_EQ(t.a.step(), Change::kAcquired);
  EXPECT_EQ(t.b.step(), Change::kNone);
  EXPECT_EQ(t.b.status().holderNode, "A");
  EXPECT_TRUE(t.b.firstNumber(0).err);  // a standby never logs on
  ASSERT_EQ(t.a.firstNumber(0).value.get(), 1);
  EXPECT_EQ(t.blocks->value("out.S1.0"), "A/a");
  // Half of a block used asks for the next one; the session moves on to it with no pause.
  t.use(t.a, 1, 25);
  EXPECT_EQ(t.blocks->value("out.S1.2"), "A/a");
  EXPECT_EQ(t.blocks->value("top.S1"), "2");
  EXPECT_EQ(t.a.status().block, 2);
  // A block not created yet is not used: the number is refused.
  ASSERT_FALSE(t.a.admit(30));
  t.blocks->down = true;
  (void)t.a.step();
  EXPECT_TRUE(static_cast<bool>(t.a.admit(31)));
  t.blocks->down = false;
  t.advance(std::chrono::milliseconds(250));
  (void)t.a.step();
  EXPECT_FALSE(t.a.admit(31));
}

TEST(SessionFence, TheNextHolderStartsAboveEveryBlockAndTheOldOneCannotCreateAnother) {
  TwoNodes t;
  ASSERT_EQ(t.a.step(), Change::kAcquired);
  ASSERT_FALSE(t.a.firstNumber(0).err);
  t.use(t.a, 1, 4);
  // A stops answering (paused); its lease expires, B takes it and creates block 1, the block A
  // would create next, though the hint still says 0.
  t.advance(std::chrono::milliseconds(3000));
  ASSERT_EQ(t.b.step(), Change::kAcquired);
  ASSERT_EQ(t.b.firstNumber(0).value.get(), 11);
  EXPECT_EQ(t.blocks->value("out.S1.1"), "B/b");
  // A wakes: past its deadline it uses nothing, and gives the session up.
  EXPECT_TRUE(static_cast<bool>(t.a.admit(5)));
  EXPECT_EQ(t.a.step(), Change::kLost);
  EXPECT_EQ(t.closedA, 1);
  EXPECT_FALSE(t.a.status().holder);
}

// The lease decides who connects, the blocks decide who sends: a holder that still believes
// it holds the lease (its own clock, a renewal that both sides think they won) stops at its
// next block, which the other created.
TEST(SessionFence, AHolderWhoseNextBlockIsTakenStopsAtOnce) {
  TwoNodes t;
  ASSERT_EQ(t.a.step(), Change::kAcquired);
  ASSERT_FALSE(t.a.firstNumber(0).err);
  t.leases->erase("lease.S1");
  ASSERT_EQ(t.b.step(), Change::kAcquired);
  ASSERT_EQ(t.b.firstNumber(0).value.get(), 11);
  ASSERT_FALSE(t.a.admit(6));  // half of block 0: asks for block 1
  EXPECT_EQ(t.a.step(), Change::kLost);
  EXPECT_EQ(t.closedA, 1);
  for (int64_t n : {7, 10, 11}) EXPECT_TRUE(static_cast<bool>(t.a.admit(n))) << n;
}

TEST(SessionFence, RenewalsKeepTheLeaseAndWithoutAnswersItIsGivenUpAtTheDeadline) {
  TwoNodes t;
  ASSERT_EQ(t.a.step(), Change::kAcquired);
  ASSERT_FALSE(t.a.firstNumber(0).err);
  for (int i = 0; i < 20; ++i) {  // ten seconds, well past the TTL
    t.advance(std::chrono::milliseconds(500));
    ASSERT_EQ(t.a.step(), Change::kNone) << i;
  }
  EXPECT_EQ(t.a.status().leaseAge, std::chrono::milliseconds(0));
  // The inbound number acknowledged goes out with the next renewal, never a lower one.
  t.a.acknowledgedInbound(7);
  t.a.acknowledgedInbound(5);
  EXPECT_EQ(t.blocks->value("in.S1"), std::nullopt);
  t.advance(std::chrono::milliseconds(500));
  ASSERT_EQ(t.a.step(), Change::kNone);
  EXPECT_EQ(t.blocks->value("in.S1"), "7");
  // Quorum lost: nothing answers. At TTL - margin after the last renewal, and not before, A
  // gives up; and nobody takes the lease until the servers answer again.
  t.leases->down = t.blocks->down = true;
  t.advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(t.a.step(), Change::kNone);
  EXPECT_EQ(t.a.expire(), Change::kNone);
  EXPECT_FALSE(t.a.admit(1));
  t.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(t.a.expire(), Change::kLost);
  EXPECT_EQ(t.closedA, 1);
  EXPECT_TRUE(static_cast<bool>(t.a.admit(1)));
  t.advance(std::chrono::milliseconds(5000));
  EXPECT_EQ(t.b.step(), Change::kNone);
  t.leases->down = t.blocks->down = false;
  t.advance(std::chrono::milliseconds(250));
  EXPECT_EQ(t.b.step(), Change::kAcquired);
  EXPECT_EQ(t.b.firstNumber(0).value.get(), 11);
}

// A Create that was written but not answered is the node's own when the key says so: the
// lease is held, the block used, and nothing is lost or taken twice.
TEST(SessionFence, ACreateWithoutAnAnswerIsSettledByTheKey) {
  TwoNodes t;
  t.leases->lostAnswers = 1;
  ASSERT_EQ(t.a.step(), Change::kAcquired);
  t.blocks->lostAnswers = 1;
  EXPECT_EQ(t.a.firstNumber(0).value.get(), 1);
  EXPECT_EQ(t.blocks->value("out.S1.0"), "A/a");
}

// Numbers the session used before it ran with a fence stay behind it.
TEST(SessionFence, BlocksAreCreatedInTurnUntilOneIsAboveTheNumbersUsed) {
  TwoNodes t;
  ASSERT_EQ(t.a.step(), Change::kAcquired);
  ASSERT_FALSE(t.a.firstNumber(25).err);
  for (const char* key : {"out.S1.0", "out.S1.1", "out.S1.2"})
    EXPECT_EQ(t.blocks->value(key), "A/a") << key;
  EXPECT_FALSE(t.a.admit(26));
  EXPECT_EQ(t.a.status().block, 2);
}

TEST(FailoverSettings, TheTableIsCheckedKeyByKey) {
  struct Case {
    std::string table;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"node = \"A\"\nttl_ms = 3000\nmargin_ms = 1000\nrenew_ms = 500\nrequest_timeout_ms = "
       "1000\nblock_size = 50\n",
       ""},
      {"ttl_ms = 3000\n", "failover.node: expected this machine's name"},
      {"node = \"A\"\nttl_ms = 3000\nmargin_ms = 3000\n", "failover.margin_ms: expected less"},
      {"node = \"A\"\nttl_ms = 3000\nmargin_ms = 1000\nrenew_ms = 1500\n",
       "failover.renew_ms: renew_ms plus request_timeout_ms"},
      {"node = \"A\"\nseq_bucket = \"FIXGW_LEASE\"\n", "failover.seq_bucket: the two buckets"},
      {"node = \"A\"\nblock_size = 1\n", "failover.block_size: expected an integer from 2"},
      {"node = \"A\"\nleader = true\n", ":4: failover.leader: unknown key"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    writeFile(dir.file("g.toml"), "\n[failover]\n" + c.table);
    Result<service::ServiceSettings> s =
        service::loadServiceSettings(dir.file("g.toml"), mapEnv({}), "/var/store");
    if (c.error.empty()) {
      ASSERT_FALSE(s.err) << s.err.message();
      const service::FailoverSettings& f = s.value.get().failover;
      EXPECT_TRUE(f.enabled);
      EXPECT_EQ(f.node, "A");
      EXPECT_EQ(f.leaseBucket, "FIXGW_LEASE");
      EXPECT_EQ(f.ttl, std::chrono::milliseconds(3000));
      EXPECT_EQ(f.blockSize, 50);
    } else {
      ASSERT_TRUE(s.err) << c.table;
      EXPECT_NE(s.err.message().find(c.error), std::string::npos) << s.err.message();
    }
  }
  TempDir dir;
  writeFile(dir.file("g.toml"), "[nats]\nreplicas = 1\n");
  EXPECT_FALSE(service::loadServiceSettings(dir.file("g.toml"), mapEnv({}), "/s")
                   .value.get()
                   .failover.enabled);
}

// A session that starts its numbers again at 1 would use numbers another node used.
TEST(FailoverSettings, ASessionThatResetsItsNumbersIsRefused) {
  TempDir dir;
  ClosedPort nats;  // refused before any server is needed
  writeFile(dir.file("g.toml"), fmt::format(R"(store_dir = "{}"
[session.S1]
host = "127.0.0.1"
port = 1
sender_comp_id = "A"
target_comp_id = "B"
reset_seq_num = true

[nats]
servers = ["nats://127.0.0.1:{}"]

[service]
http = ""

[failover]
node = "A"
)",
                                            dir.file("store"), nats.port()));
  Result<std::unique_ptr<service::GatewayService>> s =
      service::GatewayService::open({.settingsFile = dir.file("g.toml"), .env = mapEnv({})});
  ASSERT_TRUE(s.err);
  EXPECT_NE(s.err.message().find("session S1: reset_seq_num starts the numbers again at 1"),
            std::string::npos)
      << s.err.message();
}

}  // namespace
}  // namespace fix::test
