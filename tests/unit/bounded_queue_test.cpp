// The bounded record queue and the Signal that lets one consumer wait on several queues.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "fixgw/bounded_queue.hpp"

namespace fix {
namespace {

using namespace std::chrono_literals;

// Generous bound for waits that must end on a condition; only a broken queue reaches it.
constexpr auto kLimit = 10s;

TEST(BoundedQueue, TryPutOnFullQueueRefusesAndKeepsOrder) {
  BoundedQueue<std::string> q(2);
  EXPECT_TRUE(q.tryPut("a"));
  EXPECT_TRUE(q.tryPut("b"));
  EXPECT_FALSE(q.tryPut("c"));
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.tryTake(), "a");
  EXPECT_TRUE(q.tryPut("d"));
  EXPECT_EQ(q.take(), "b");
  EXPECT_EQ(q.takeFor(kLimit), "d");
  EXPECT_EQ(q.tryTake(), std::nullopt);
}

TEST(BoundedQueue, PutWaitsForRoom) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.tryPut(1));
  size_t sizeAfterPut = 0;
  bool putResult = false;
  std::thread producer([&] {
    putResult = q.put(2);
    sizeAfterPut = q.size();
  });
  // The producer can only finish once this take has made room.
  EXPECT_EQ(q.take(), 1);
  producer.join();
  EXPECT_TRUE(putResult);
  EXPECT_EQ(sizeAfterPut, 1u);  // never above capacity
  EXPECT_EQ(q.tryTake(), 2);
}

TEST(BoundedQueue, TakeWaitsForARecord) {
  BoundedQueue<int> q(4);
  std::optional<int> got;
  std::thread consumer([&] { got = q.take(); });
  q.put(7);
  consumer.join();
  EXPECT_EQ(got, 7);
}

TEST(BoundedQueue, TakeForTimesOutOnEmptyQueue) {
  BoundedQueue<int> q(1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(q.takeFor(20ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_EQ(q.takeFor(0ms), std::nullopt);
}

TEST(BoundedQueue, StopEndsBlockedPutAndTake) {
  BoundedQueue<int> full(1);
  ASSERT_TRUE(full.tryPut(1));
  BoundedQueue<int> empty(1);

  std::stop_source stop;
  std::optional<bool> putResult;
  std::optional<std::optional<int>> takeResult;
  std::optional<std::optional<int>> takeForResult;
  std::thread producer([&] { putResult = full.put(2, stop.get_token()); });
  std::thread consumer([&] { takeResult = empty.take(stop.get_token()); });
  std::thread timedConsumer([&] { takeForResult = empty.takeFor(1h, stop.get_token()); });
  stop.request_stop();
  producer.join();
  consumer.join();
  timedConsumer.join();

  EXPECT_EQ(putResult, false);
  ASSERT_TRUE(takeResult && takeForResult);
  EXPECT_EQ(*takeResult, std::nullopt);
  EXPECT_EQ(*takeForResult, std::nullopt);
  EXPECT_EQ(full.size(), 1u);
  EXPECT_EQ(full.tryTake(), 1);  // the refused record was not added
}

TEST(BoundedQueue, TakeSomeTakesABurstInOrder) {
  BoundedQueue<int> q(4);
  for (int v : {1, 2, 3, 4}) ASSERT_TRUE(q.tryPut(v));
  std::vector<int> out = {0};
  EXPECT_EQ(q.takeSomeFor(out, 3, kLimit), 3u);
  EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3}));  // appended, oldest first
  EXPECT_EQ(q.takeSomeFor(out, 0, kLimit), 0u);
  EXPECT_EQ(q.takeSomeFor(out, 8, kLimit), 1u);
  EXPECT_EQ(out.back(), 4);

  EXPECT_EQ(q.takeSomeFor(out, 8, 20ms), 0u);  // empty: the time limit ends the wait
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(q.takeSomeUntil(out, 8, std::chrono::steady_clock::time_point::max(), stop.get_token()),
            0u);
  EXPECT_EQ(out.size(), 5u);
}

TEST(BoundedQueue, TakeSomeWakesEveryWaitingPutter) {
  BoundedQueue<int> q(2);
  ASSERT_TRUE(q.tryPut(1));
  ASSERT_TRUE(q.tryPut(2));
  std::thread first([&] { EXPECT_TRUE(q.put(3)); });
  std::thread second([&] { EXPECT_TRUE(q.put(4)); });
  // One burst makes room for both; a putter left asleep would never end.
  std::vector<int> out;
  while (out.size() < 2) q.takeSomeFor(out, 2, kLimit);
  first.join();
  second.join();
  EXPECT_EQ(q.takeSomeFor(out, 2, kLimit), 2u);
  std::sort(out.begin() + 2, out.end());
  EXPECT_EQ(out, (std::vector<int>{1, 2, 3, 4}));
}

// Every record put by any producer (waiting, trying one at a time, or offering bursts) is taken
// by exactly one consumer. Also run under ThreadSanitizer.
// Takers that sleep at once, takers that first watch the queue (an active wait), and takers
// that watch for as long as the puts' gap says (an adaptive wait, here for any stream): puts
// then wake only the sleepers, and none may be missed.
struct Waits {
  std::chrono::nanoseconds active{0};
  std::chrono::nanoseconds adaptive{0};
};
void PrintTo(const Waits& w, std::ostream* os) {
  *os << "active " << w.active.count() << " ns, adaptive " << w.adaptive.count() << " ns";
}
class ManyProducersAndConsumers : public ::testing::TestWithParam<Waits> {};

TEST_P(ManyProducersAndConsumers, MoveEveryRecordOnce) {
  constexpr int kProducers = 4;
  constexpr int kConsumers = 4;
  constexpr int kPerProducer = 5000;
  constexpr int kDone = -1;
  BoundedQueue<int> q(16);
  q.setActiveWait(GetParam().active);
  q.setAdaptiveWait(GetParam().adaptive);

  std::vector<std::vector<int>> taken(kConsumers);
  std::vector<std::thread> threads;
  for (int c = 0; c < kConsumers; ++c)
    threads.emplace_back([&, c] {
      std::vector<int> burst;
      for (;;) {
        // The consumers wait, poll with a time limit, or take bursts.
        burst.clear();
        if (c % 3 == 2) {
          q.takeSomeFor(burst, 5, 1ms);
        } else if (std::optional<int> v = (c % 3 == 0) ? q.take() : q.takeFor(1ms)) {
          burst.push_back(*v);
        }
        for (size_t i = 0; i < burst.size(); ++i) {
          if (burst[i] != kDone) {
            taken[c].push_back(burst[i]);
            continue;
          }
          // Only end markers follow the first one; those taken here belong to the others.
          for (size_t extra = i + 1; extra < burst.size(); ++extra) q.put(kDone);
          return;
        }
      }
    });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      if (p == kProducers - 1) {
        // Bursts of up to seven offered at once, what did not fit offered again.
        std::vector<int> burst;
        for (int i = 0; i < kPerProducer;) {
          burst.clear();
          for (int k = 0; k < 7 && i + k < kPerProducer; ++k)
            burst.push_back(p * kPerProducer + i + k);
          size_t done = 0;
          while (done < burst.size()) {
            const size_t n = q.tryPutSome(burst.size() - done,
                                          [&](size_t k) -> int& { return burst[done + k]; });
            if (n == 0) std::this_thread::yield();
            done += n;
          }
          i += static_cast<int>(burst.size());
        }
        return;
      }
      for (int i = 0; i < kPerProducer; ++i) {
        int v = p * kPerProducer + i;
        if (p % 2 == 0) {
          q.put(v);
        } else {
          while (!q.tryPut(v)) std::this_thread::yield();
        }
      }
    });
  for (auto& t : producers) t.join();
  for (int c = 0; c < kConsumers; ++c) q.put(kDone);
  for (auto& t : threads) t.join();

  std::vector<int> seen(kProducers * kPerProducer, 0);
  for (const auto& list : taken) {
    int last[kProducers];
    std::fill(std::begin(last), std::end(last), -1);
    for (int v : list) {
      ASSERT_GE(v, 0);
      ASSERT_LT(v, kProducers * kPerProducer);
      ++seen[static_cast<size_t>(v)];
      // One consumer sees each producer's records in the order they were put.
      int p = v / kPerProducer;
      EXPECT_GT(v, last[p]);
      last[p] = v;
    }
  }
  for (size_t v = 0; v < seen.size(); ++v) ASSERT_EQ(seen[v], 1) << "record " << v;
  EXPECT_EQ(q.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(ActiveWaits, ManyProducersAndConsumers,
                         ::testing::Values(Waits{}, Waits{.active = 50us}, Waits{.adaptive = 1h},
                                           Waits{.active = 50us, .adaptive = 1h}));

class AWatch : public ::testing::TestWithParam<Waits> {};

TEST_P(AWatch, EndsWithARecordTheDeadlineOrStop) {
  BoundedQueue<int> q(4);
  q.setActiveWait(GetParam().active);
  q.setAdaptiveWait(GetParam().adaptive);
  // Puts at least 30 ms apart: an adaptive wait then watches up to 60 ms after the last one,
  // beyond the deadline below.
  q.put(1);
  std::this_thread::sleep_for(30ms);
  q.put(2);
  EXPECT_EQ(q.take(), 1);
  EXPECT_EQ(q.take(), 2);
  std::optional<int> got;
  std::thread consumer([&] { got = q.take(); });
  q.put(7);
  consumer.join();
  EXPECT_EQ(got, 7);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(q.takeFor(20ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

  std::stop_source stop;
  std::optional<std::optional<int>> stopped;
  std::thread waiting([&] { stopped = q.take(stop.get_token()); });
  stop.request_stop();
  waiting.join();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, std::nullopt);
}

// Active: never long enough to end on its own here. Adaptive: any stream is watched for.
INSTANTIATE_TEST_SUITE_P(ActiveAndAdaptive, AWatch,
                         ::testing::Values(Waits{.active = 1h}, Waits{.adaptive = 1h}));

// ----- waiting on several queues

// Waits on `signal` until both queues gave one record, as the console tool's watch does.
void takeOneFromEach(Signal& signal, BoundedQueue<int>& a, BoundedQueue<std::string>& b,
                     std::optional<int>& gotA, std::optional<std::string>& gotB) {
  auto deadline = std::chrono::steady_clock::now() + kLimit;
  while ((!gotA || !gotB) && std::chrono::steady_clock::now() < deadline) {
    uint64_t seen = signal.generation();
    if (!gotA) gotA = a.tryTake();
    if (!gotB) gotB = b.tryTake();
    if (gotA && gotB) return;
    signal.waitChange(seen, deadline);
  }
}

TEST(Signal, WakesAConsumerWaitingOnEitherQueue) {
  BoundedQueue<int> quotes(8);
  BoundedQueue<std::string> rejects(8);
  auto signal = std::make_shared<Signal>();
  quotes.attach(signal);
  rejects.attach(signal);

  std::optional<int> gotA;
  std::optional<std::string> gotB;
  std::thread consumer([&] { takeOneFromEach(*signal, quotes, rejects, gotA, gotB); });
  quotes.put(1);
  rejects.tryPut("no such symbol");
  consumer.join();
  EXPECT_EQ(gotA, 1);
  EXPECT_EQ(gotB, "no such symbol");
}

TEST(Signal, WaitEndsAtDeadlineOrStop) {
  Signal signal;
  uint64_t seen = signal.generation();
  signal.waitChange(seen, std::chrono::steady_clock::now() + 10ms);
  EXPECT_EQ(signal.generation(), seen);

  std::stop_source stop;
  std::thread waiter(
      [&] { signal.waitChange(seen, std::chrono::steady_clock::now() + 1h, stop.get_token()); });
  stop.request_stop();
  waiter.join();

  signal.notify();
  EXPECT_NE(signal.generation(), seen);
  signal.waitChange(seen, std::chrono::steady_clock::now() + 1h);  // already changed: no wait
}

TEST(Signal, QueueOutlivesItsWatchers) {
  BoundedQueue<int> q(4);
  {
    auto gone = std::make_shared<Signal>();
    q.attach(gone);
  }
  auto live = std::make_shared<Signal>();
  q.attach(live);
  uint64_t seen = live->generation();
  EXPECT_TRUE(q.tryPut(1));
  EXPECT_NE(live->generation(), seen);
}

}  // namespace
}  // namespace fix
