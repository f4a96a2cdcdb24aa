// The one send path: number (saved at once), SendingTime, header, frame, store, one write. Driven
// through a logged-in session on an in-memory stream: the MarketDataRequest of a subscription,
// the Logon and the Logout are all written by it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_session.hpp"
#include "test_support.hpp"
#include "text_shape.hpp"
#include "wire/framing.hpp"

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

Timings quietTimings() {
  Timings t = test::fastTimings();
  t.heartbeatInterval = std::chrono::hours(1);  // only the messages a test causes
  return t;
}

class SendPath : public ::testing::Test {
 protected:
  SendPath() : f(quietTimings()) {}

  Result<std::string> subscribe(const std::string& symbol = "XAUUSD") {
    return f.gateway().SubscribeMarketData(test::FakeSessionGateway::kSession, symbol);
  }
  size_t journalLines() const {
    const std::string journal = test::readFile(f.dir.file("ORLEQ2.msgs"));
    return static_cast<size_t>(std::count(journal.begin(), journal.end(), '\n'));
  }

  test::LogCapture log;
  test::FakeSessionGateway f;
};

TEST_F(SendPath, HeaderOrderAndOneWrite) {
  auto stream = f.logOn();
  Result<std::string> md = subscribe();
  ASSERT_FALSE(md.err) << md.err.message();
  ASSERT_EQ(stream->writes().size(), 2u);  // the Logon, then the request alone
  for (const std::string& msg : stream->writes()) {
    SCOPED_TRACE(test::bars(msg));
    EXPECT_FALSE(validateMessage(msg));
    EXPECT_TRUE(
        msg.starts_with("8=FIX.4.4\x01"
                        "9="));
    const std::vector<std::string> tags = bodyTags(msg);
    ASSERT_GE(tags.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(tags.begin(), tags.begin() + 5),
              (std::vector<std::string>{"35", "49", "56", "34", "52"}));
    EXPECT_EQ(extractTag(msg, "49"), "ORLEQ2");
    EXPECT_EQ(extractTag(msg, "56"), "ORLEQ");
    std::string sendingTime(extractTag(msg, "52"));
    EXPECT_TRUE(test::hasShape(sendingTime, test::kSendingTimeShape)) << sendingTime;
  }
  const std::string msg = stream->writes()[1];
  EXPECT_EQ(bodyTags(msg),
            (std::vector<std::string>{"35", "49", "56", "34", "52", "262", "263", "264", "265",
                                      "267", "269", "269", "146", "55"}));
  EXPECT_EQ(extractTag(msg, "35"), "V");
  EXPECT_EQ(extractTag(msg, "34"), "2");
  EXPECT_EQ(extractTag(msg, "262"), *md.value);
  EXPECT_EQ(extractTag(msg, "55"), "XAUUSD");
}

TEST_F(SendPath, NumberIsUsedUpStoredAndSavedWhateverTheWriteDoes) {
  auto stream = f.logOn();  // the Logon took 1; the peer's took 1
  struct Case {
    const char* label;
    bool writeFails;
  };
  const std::vector<Case> cases = {
      {"written", false},
      {"write fails", true},
  };
  int64_t seq = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    stream->failWrites(c.writeFails);
    Result<std::string> md = subscribe();
    ++seq;
    EXPECT_EQ(f.info().OutSeqNum, seq);
    EXPECT_EQ(test::readFile(f.dir.file("ORLEQ2.seqnums")), std::to_string(seq) + ":1");
    EXPECT_EQ(bool(md.err), c.writeFails);
    if (c.writeFails) {
      EXPECT_EQ(md.err.code(), ErrorCode::kIO);
    }
    EXPECT_EQ(stream->deadlines().size(), static_cast<size_t>(seq));  // the write was made

    const auto stored = f.journal();
    ASSERT_TRUE(stored.contains(seq));
    EXPECT_EQ(extractTag(stored.at(seq), "35"), "V");
    EXPECT_EQ(extractTag(stored.at(seq), "34"), std::to_string(seq));
    EXPECT_FALSE(validateMessage(stored.at(seq)));
    if (!c.writeFails) {
      EXPECT_EQ(stored.at(seq), stream->writes().back());
    }
    EXPECT_EQ(journalLines(), static_cast<size_t>(seq));
  }
}

TEST_F(SendPath, ContinuesFromLoadedNumbers) {
  f.restartWithNumbers(5, 7);
  auto stream = f.logOn("98=0|108=30|", 8);
  EXPECT_EQ(extractTag(stream->writes().at(0), "34"), "6");
  ASSERT_FALSE(subscribe().err);
  EXPECT_EQ(extractTag(stream->writes().at(1), "34"), "7");
  EXPECT_EQ(test::readFile(f.dir.file("ORLEQ2.seqnums")), "7:8");
}

// Each write is given the deadline of its kind: the Timings' write time-out, and the shorter
// one of the Logout that ends a connection.
TEST_F(SendPath, WriteDeadlinesComeFromTheTimings) {
  auto stream = f.logOn();
  struct Case {
    const char* label;
    std::function<void()> send;
    std::chrono::milliseconds timeout;
  };
  const Case cases[] = {
      {"request", [&] { ASSERT_FALSE(subscribe().err); }, quietTimings().writeTimeout},
      {"logout", [&] { ASSERT_FALSE(f.gateway().Disconnect("ORLEQ2")); },
       quietTimings().logoutWriteTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto before = SteadyClock::now();
    c.send();
    auto after = SteadyClock::now();
    Deadline d = stream->deadlines().back();
    EXPECT_GE(d, before + c.timeout);
    EXPECT_LE(d, after + c.timeout);
  }
}

// The state lock is never held across a write: a status snapshot taken while a request's write
// waits on a peer that does not read comes back at once, and the request goes out afterwards.
TEST_F(SendPath, AStatusSnapshotDoesNotWaitForAWrite) {
  auto stream = f.logOn();
  stream->holdWrites(true);
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    EXPECT_FALSE(subscribe().err);
    returned = true;
  });
  ASSERT_TRUE(stream->waitWritesStarted(2));
  EXPECT_EQ(f.info().Status, "LOGGED_IN");
  EXPECT_EQ(f.info().OutSeqNum, 2);
  EXPECT_FALSE(returned.load());  // the write was still held: the snapshot did not wait for it
  stream->holdWrites(false);
  sender.join();
  EXPECT_EQ(stream->writes().size(), 2u);
}

// A message with no connection to go out on takes no number: the peer would see a gap of our
// making. Nothing is saved or journaled for it.
TEST_F(SendPath, WithoutConnectionNoNumberIsTaken) {
  f.logOn();
  ASSERT_FALSE(f.gateway().Disconnect("ORLEQ2"));
  const std::string seqnums = test::readFile(f.dir.file("ORLEQ2.seqnums"));
  const size_t journaled = journalLines();
  const int64_t lastSent = f.info().OutSeqNum;
  Result<std::string> md = subscribe();
  EXPECT_EQ(md.err.code(), ErrorCode::kState);
  EXPECT_EQ(f.info().OutSeqNum, lastSent);
  EXPECT_EQ(test::readFile(f.dir.file("ORLEQ2.seqnums")), seqnums);
  EXPECT_EQ(journalLines(), journaled);
}

// Senders on several threads: the order on the wire equals the sequence order.
TEST_F(SendPath, ConcurrentSendersWriteInSequenceOrder) {
  auto stream = f.logOn();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) EXPECT_FALSE(subscribe().err);
    });
  for (auto& t : senders) t.join();

  const std::vector<std::string> writes = stream->writes();
  ASSERT_EQ(writes.size(), size_t{kThreads * kPerThread + 1});
  for (size_t i = 0; i < writes.size(); ++i)
    ASSERT_EQ(extractTag(writes[i], "34"), std::to_string(i + 1)) << "write " << i;
  EXPECT_EQ(test::readFile(f.dir.file("ORLEQ2.seqnums")),
            std::to_string(kThreads * kPerThread + 1) + ":1");
}

}  // namespace
}  // namespace fix
