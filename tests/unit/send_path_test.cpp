// The one send path: number (saved at once), SendingTime, header, frame, store, one write.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "session/engine.hpp"
#include "fake_stream.hpp"
#include "wire/framing.hpp"
#include "transport/stream.hpp"
#include "test_support.hpp"
#include "text_shape.hpp"

namespace fix {
namespace {

// Tags of a message in order, without 8, 9 and 10.
std::vector<std::string> bodyTags(std::string_view msg) {
  std::vector<std::string> tags;
  size_t pos = 0;
  while (pos < msg.size()) {
    size_t end = msg.find(SOH, pos);
    if (end == std::string_view::npos) end = msg.size();
    std::string tag(msg.substr(pos, msg.find('=', pos) - pos));
    if (tag != "8" && tag != "9" && tag != "10") tags.push_back(tag);
    pos = end + 1;
  }
  return tags;
}

class SendPath : public ::testing::Test {
 protected:
  SendPath()
      : engine(test::mapEnv({{"FIX_STORE_DIR", dir.path()}}), test::fastTimings()),
        session(*engine.sessions.at("ORLEQ2")),
        stream(std::make_shared<test::FakeStream>()) {
    std::unique_lock lock(engine.mu);
    session.runtime->conn = stream;
  }

  test::TempDir dir;
  test::LogCapture log;
  Engine engine;
  LPSession& session;
  std::shared_ptr<test::FakeStream> stream;
};

TEST_F(SendPath, HeaderOrderAndOneWrite) {
  SendOutcome out = engine.send(
      session, stream, Outgoing{.msgType = "V", .ownFields = test::soh("262=MD_1|55=XAUUSD|")});
  ASSERT_FALSE(out.err) << out.err.message();
  EXPECT_EQ(out.seqNum, 1);
  ASSERT_EQ(stream->writes().size(), 1u);
  const std::string msg = stream->writes()[0];
  EXPECT_EQ(msg, out.message);
  EXPECT_FALSE(validateMessage(msg)) << test::bars(msg);
  EXPECT_TRUE(
      msg.starts_with("8=FIX.4.4\x01"
                      "9="));
  EXPECT_EQ(bodyTags(msg), (std::vector<std::string>{"35", "49", "56", "34", "52", "262", "55"}));
  EXPECT_EQ(extractTag(msg, "35"), "V");
  EXPECT_EQ(extractTag(msg, "49"), "ORLEQ2");
  EXPECT_EQ(extractTag(msg, "56"), "ORLEQ");
  EXPECT_EQ(extractTag(msg, "34"), "1");
  std::string sendingTime(extractTag(msg, "52"));
  EXPECT_TRUE(test::hasShape(sendingTime, test::kSendingTimeShape)) << sendingTime;
}

TEST_F(SendPath, NumberIsUsedUpStoredAndSavedWhateverTheWriteDoes) {
  struct Case {
    const char* label;
    bool writeFails;
  };
  const std::vector<Case> cases = {
      {"written", false},
      {"write fails", true},
  };
  int64_t seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    stream->failWrites(c.writeFails);
    SendOutcome out = engine.send(session, stream, Outgoing{.msgType = "0"});
    ++seq;
    EXPECT_EQ(out.seqNum, seq);
    EXPECT_EQ(session.OutSeqNum.load(), seq);
    EXPECT_EQ(test::readFile(dir.file("ORLEQ2.seqnums")), std::to_string(seq) + ":0");
    EXPECT_EQ(bool(out.err), c.writeFails);
    if (c.writeFails) {
      EXPECT_EQ(out.err.message(), "write tcp: broken pipe");
    }
    EXPECT_EQ(extractTag(out.message, "34"), std::to_string(seq));
    EXPECT_EQ(stream->deadlines().size(), static_cast<size_t>(seq));  // the write was made

    auto stored = engine.getStoredMessage(session, seq);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, out.message);
    std::string journal = test::readFile(dir.file("ORLEQ2.msgs"));
    EXPECT_EQ(static_cast<size_t>(std::count(journal.begin(), journal.end(), '\n')),
              static_cast<size_t>(seq));
  }
}

TEST_F(SendPath, ContinuesFromLoadedNumbers) {
  test::TempDir other;
  test::writeFile(other.file("ORLEQ2.seqnums"), "5:7");
  Engine e(test::mapEnv({{"FIX_STORE_DIR", other.path()}}), test::fastTimings());
  LPSession& s = *e.sessions.at("ORLEQ2");
  s.runtime->conn = stream;
  SendOutcome out = e.send(s, stream, Outgoing{.msgType = "0"});
  EXPECT_EQ(out.seqNum, 6);
  EXPECT_EQ(extractTag(out.message, "34"), "6");
  EXPECT_EQ(test::readFile(other.file("ORLEQ2.seqnums")), "6:7");
}

TEST_F(SendPath, WriteDeadlineIsTheTimingsWriteTimeOut) {
  auto before = SteadyClock::now();
  (void)engine.send(session, stream, Outgoing{.msgType = "0"});
  auto after = SteadyClock::now();
  Deadline d = stream->deadlines().back();
  EXPECT_GE(d, before + test::fastTimings().writeTimeout);
  EXPECT_LE(d, after + test::fastTimings().writeTimeout);
}

TEST_F(SendPath, UnderLockRunsWhileTheGatewayLockIsHeld) {
  std::atomic<int> calls{0};
  bool lockWasFree = true;
  SendOutcome out = engine.send(session, stream, Outgoing{.msgType = "V", .underLock = [&] {
                                                            ++calls;
                                                            std::thread probe([&] {
                                                              lockWasFree =
                                                                  engine.mu.try_lock_shared();
                                                              if (lockWasFree)
                                                                engine.mu.unlock_shared();
                                                            });
                                                            probe.join();
                                                          }});
  EXPECT_FALSE(out.err);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(lockWasFree);
  // Released afterwards.
  EXPECT_TRUE(engine.mu.try_lock());
  engine.mu.unlock();
}

TEST_F(SendPath, WithoutConnectionTheNumberIsStillTaken) {
  SendOutcome out = engine.send(session, nullptr, Outgoing{.msgType = "0"});
  EXPECT_TRUE(out.err);
  EXPECT_EQ(out.seqNum, 1);
  EXPECT_EQ(test::readFile(dir.file("ORLEQ2.seqnums")), "1:0");
  EXPECT_TRUE(engine.getStoredMessage(session, 1).has_value());
}

// Senders on several threads: the order on the wire equals the sequence order.
TEST_F(SendPath, ConcurrentSendersWriteInSequenceOrder) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) engine.send(session, stream, Outgoing{.msgType = "0"});
    });
  for (auto& t : senders) t.join();

  const std::vector<std::string> writes = stream->writes();
  ASSERT_EQ(writes.size(), size_t{kThreads * kPerThread});
  for (size_t i = 0; i < writes.size(); ++i)
    ASSERT_EQ(extractTag(writes[i], "34"), std::to_string(i + 1)) << "write " << i;
  EXPECT_EQ(test::readFile(dir.file("ORLEQ2.seqnums")),
            std::to_string(kThreads * kPerThread) + ":0");
}

}  // namespace
}  // namespace fix
