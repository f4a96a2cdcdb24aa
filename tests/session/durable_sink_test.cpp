// A durable sink sees each read's records, with the number of the message each came from and
// its place in it, before the session saves that number; a sink still holding them when the
// session stops keeps the number unsaved, so the counterparty is asked for them again.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "fake_session.hpp"
#include "manual_clock.hpp"
#include "session/environment.hpp"
#include "session_fixture.hpp"

namespace fix::test {
namespace {

class RecordingSink final : public DurableSink {
 public:
  explicit RecordingSink(std::string seqFile) : seqFile_(std::move(seqFile)) {}

  bool takeDurably(const std::string& sessionID, std::span<const SourcedRecord> records,
                   std::stop_token stop) override {
    std::unique_lock lock(mu_);
    for (const SourcedRecord& r : records)
      seen.push_back(sessionID + ":" + std::to_string(r.inSeq) + ":" + std::to_string(r.index) +
                     ":" + std::to_string(r.record->index()));
    savedWhenTaken.push_back(readFile(seqFile_));
    cv_.notify_all();
    if (!hold) return true;
    std::condition_variable_any cv;
    cv.wait(lock, stop, [] { return false; });
    return false;
  }
  bool waitTaken(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return savedWhenTaken.size() >= n; });
  }
  std::vector<std::string> seenCopy() {
    std::lock_guard lock(mu_);
    return seen;
  }
  std::vector<std::string> savedCopy() {
    std::lock_guard lock(mu_);
    return savedWhenTaken;
  }

  bool hold = false;

 private:
  std::string seqFile_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen;            // session:inSeq:index:variant index
  std::vector<std::string> savedWhenTaken;  // the sequence file as each call found it
};

constexpr size_t kMarketData = 0, kExecutionReport = 2;

TEST(DurableSink, TakesEachReadsRecordsWithTheirOriginBeforeTheNumberIsSaved) {
  TempDir storeDir;
  auto sink = std::make_shared<RecordingSink>(storeDir.file("ORLEQ2.seqnums"));
  SessionEnvironment env;
  env.durable = sink;
  FakeSessionGateway f(fastTimings(), {{"FIX_STORE_DIR", storeDir.path()}}, env);
  auto stream = f.logOn();
  ASSERT_EQ(readFile(storeDir.file("ORLEQ2.seqnums")), "1:1");
  // Two quotes from one incremental refresh, then an execution report, in one read.
  const std::string quotes = f.fromPeer("X",
                                        "268=2|279=0|269=0|55=XAUUSD|270=2000.5|271=1|"
                                        "279=0|269=1|55=XAUUSD|270=2001|271=2|");
  stream->feed(quotes + f.fromPeer("8",
                                   "37=O1|11=C1|17=E1|150=0|39=0|55=XAUUSD|54=1|38=1|32=0|"
                                   "31=0|151=1|14=0|6=0|"));
  ASSERT_TRUE(sink->waitTaken(1));
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(f.info().InSeqNum, 3);
  EXPECT_EQ(sink->seenCopy(),
            (std::vector<std::string>{"ORLEQ2:2:0:" + std::to_string(kMarketData),
                                      "ORLEQ2:2:1:" + std::to_string(kMarketData),
                                      "ORLEQ2:3:0:" + std::to_string(kExecutionReport)}));
  // Not yet saved when the sink had them; saved once it had returned.
  EXPECT_EQ(sink->savedCopy().front(), "1:1");
  EXPECT_EQ(readFile(storeDir.file("ORLEQ2.seqnums")), "1:3");
  // And then handed on as usual.
  EXPECT_EQ(f.gateway().GetExecutionReports().size(), 1u);
  EXPECT_EQ(f.gateway().GetMarketData().size(), 2u);
}

TEST(DurableSink, ARunStillHeldWhenTheSessionStopsLeavesTheNumberUnsaved) {
  TempDir storeDir;
  auto sink = std::make_shared<RecordingSink>(storeDir.file("ORLEQ2.seqnums"));
  sink->hold = true;
  SessionEnvironment env;
  env.durable = sink;
  FakeSessionGateway f(fastTimings(), {{"FIX_STORE_DIR", storeDir.path()}}, env);
  auto stream = f.logOn();
  stream->feed(f.fromPeer("8",
                          "37=O1|11=C1|17=E1|150=0|39=0|55=XAUUSD|54=1|38=1|32=0|31=0|"
                          "151=1|14=0|6=0|"));
  ASSERT_TRUE(sink->waitTaken(1));
  EXPECT_EQ(f.gateway().GetExecutionReports().size(), 0u);
  f.gw.reset();
  EXPECT_EQ(readFile(storeDir.file("ORLEQ2.seqnums")), "1:1");
}

// The send path saves the sequence file too: it must not save an inbound number whose records
// the sink does not hold yet.
TEST(DurableSink, ASendWhileTheSinkHoldsARunSavesTheNumberBeforeIt) {
  TempDir storeDir;
  auto sink = std::make_shared<RecordingSink>(storeDir.file("ORLEQ2.seqnums"));
  sink->hold = true;
  SessionEnvironment env;
  env.durable = sink;
  FakeSessionGateway f(fastTimings(), {{"FIX_STORE_DIR", storeDir.path()}}, env);
  auto stream = f.logOn();
  stream->feed(f.fromPeer("8",
                          "37=O1|11=C1|17=E1|150=0|39=0|55=XAUUSD|54=1|38=1|32=0|31=0|"
                          "151=1|14=0|6=0|"));
  ASSERT_TRUE(sink->waitTaken(1));
  ASSERT_FALSE(f.gateway().SubscribeMarketData("ORLEQ2", "XAUUSD").err);
  EXPECT_EQ(readFile(storeDir.file("ORLEQ2.seqnums")), "2:1");
}

// A gap's resend is awaited with the number before the gap saved: a crash meanwhile asks for
// the gap again. Once its last message is in and held, the file catches up at the next save
// (here the heartbeat's, on a clock moved by hand).
TEST(DurableSink, AnAwaitedGapKeepsTheNumberBeforeItUntilItIsFilled) {
  TempDir storeDir;
  auto sink = std::make_shared<RecordingSink>(storeDir.file("ORLEQ2.seqnums"));
  auto clock = std::make_shared<ManualClock>();
  SessionEnvironment env = onClock(clock);
  env.durable = sink;
  LogCapture log;
  const Timings t = quietTimings();
  FakeSessionGateway f(t, {{"FIX_STORE_DIR", storeDir.path()}}, env);
  auto stream = f.logOn();
  const std::string report =
      "37=O1|11=C1|17=E1|150=0|39=0|55=XAUUSD|54=1|38=1|32=0|31=0|151=1|14=0|6=0|";
  stream->feed(f.fromPeer("8", report, 5));
  ASSERT_TRUE(sink->waitTaken(1));
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(readFile(storeDir.file("ORLEQ2.seqnums")).substr(2), "1");
  for (int64_t seq : {2, 3, 4}) stream->feed(f.fromPeer("8", "43=Y|" + report, seq));
  ASSERT_TRUE(sink->waitTaken(2));
  ASSERT_TRUE(f.settle());
  const size_t written = stream->writes().size();
  clock->advance(t.heartbeatInterval);
  ASSERT_TRUE(stream->waitWrites(written + 1));
  ASSERT_TRUE(f.settle());
  EXPECT_EQ(extractTag(stream->writes().back(), "35"), "0");
  // The ResendRequest for the gap took 2, the heartbeat 3.
  EXPECT_EQ(readFile(storeDir.file("ORLEQ2.seqnums")), "3:5");
}

}  // namespace
}  // namespace fix::test
