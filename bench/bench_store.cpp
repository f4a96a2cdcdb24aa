// What the store of sent messages costs: the resident memory of a session after a thousand
// orders next to that after many (a million in the full run), each filled by the counterparty
// as a desk's orders are (a live order is kept for as long as it lives, a finished one only
// while the order table has room), then after as many Heartbeats
// (stored, and kept by no other table), and, after a restart on that store, the time to read the
// journal back and to answer a ResendRequest for 100,000 of the messages.
// The counterparty is an in-process stream that answers the Logon and discards what it is
// sent, so that the figures are the session's alone; the store is on the machine's disk.
//
//   bench_store --work DIR [--orders N] [--heartbeats H] [--resend M]
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "fixgw/gateway.hpp"
#include "gateway_internal.hpp"
#include "log.hpp"
#include "store/journal.hpp"
#include "transport/dialer.hpp"
#include "wire/framing.hpp"

namespace fix {
namespace {

using Clock = std::chrono::steady_clock;

double residentMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return static_cast<double>(std::stoll(line.substr(6))) / 1024;
  return 0;
}

std::string peerMessage(int64_t seq, std::string_view typeAndFields) {
  return buildMessage("FIX.4.4", fmt::format("35={}\x01"
                                             "49=ORLEQ\x01"
                                             "56=ORLEQ2\x01"
                                             "34={}\x01"
                                             "52=20260101-10:00:00.000\x01",
                                             typeAndFields, seq));
}

// The counterparty: answers the Logon, takes what the peer feeds it, and discards the session's
// writes after noting the number of the last resent copy or gap fill.
class DiscardStream final : public Stream {
 public:
  IoResult read(char* buffer, size_t capacity, Deadline deadline) override {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return closed_ || !input_.empty(); });
    if (closed_) return {0, Error::make(ErrorCode::kClosed, "closed")};
    if (input_.empty()) return {0, Error::make(ErrorCode::kTimeout, "i/o timeout")};
    const size_t n = std::min(capacity, input_.size());
    input_.copy(buffer, n);
    input_.erase(0, n);
    return {n, {}};
  }
  IoResult write(std::string_view data, Deadline) override {
    if (containsTag(data, "43", "Y")) {
      std::lock_guard lock(mu_);
      lastAnswered_ = parseDecimalInt(extractTag(data, "34")).value_or(0);
      cv_.notify_all();
    }
    return {data.size(), {}};
  }
  void close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  void feed(std::string bytes) {
    std::lock_guard lock(mu_);
    input_ += bytes;
    cv_.notify_all();
  }
  void waitAnswered(int64_t seq) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return lastAnswered_ >= seq; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string input_;
  bool closed_ = false;
  int64_t lastAnswered_ = 0;
};

class OneStreamDialer final : public Dialer {
 public:
  std::shared_ptr<DiscardStream> next;
  Dialed dial(const DialTarget&, const Timings&) override { return Dialed{StreamPtr(next)}; }
};

struct Running {
  std::unique_ptr<FIXGateway> gw;
  std::shared_ptr<DiscardStream> stream;
  double loadMs = 0;  // making the gateway: its sessions read their files back
};

Running logOn(const std::string& store, int64_t peerSeq) {
  auto dialer = std::make_shared<OneStreamDialer>();
  dialer->next = std::make_shared<DiscardStream>();
  dialer->next->feed(peerMessage(peerSeq,
                                 "A\x01"
                                 "98=0\x01"
                                 "108=30"));
  const std::map<std::string, std::string> vars = {{"FIX_STORE_DIR", store},
                                                   {"ORLEQ_HOST", "127.0.0.1"},
                                                   {"ORLEQ_PORT", "1"},
                                                   {"ORLEQ_USE_PROXY", "false"}};
  EnvLookup env = [vars](const std::string& key) -> std::optional<std::string> {
    auto it = vars.find(key);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  Timings timings;
  timings.heartbeatInterval = std::chrono::hours(1);
  Running r;
  const auto start = Clock::now();
  r.gw = makeGateway(loadConfig(env), timings, SessionEnvironment{.dialer = dialer});
  r.loadMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  r.stream = dialer->next;
  if (r.gw->Connect("ORLEQ2")) std::exit(1);
  while (r.gw->GetDetailedStatus().at("ORLEQ2").Status != "LOGGED_IN") ::usleep(1000);
  return r;
}

int run(const std::string& work, int64_t orders, int64_t heartbeats, int64_t resend) {
  const std::string store = work + "/store-bench";
  std::filesystem::remove_all(store);
  std::filesystem::create_directories(store);
  Logger::instance().setSink([](std::string_view) {});  // the session's lines are not measured

  double after1000 = 0;
  double afterAll = 0;
  double afterHeartbeats = 0;
  int64_t lastSent = 0;
  int64_t lastPeerSeq = 0;
  int64_t lastOrder = 0;
  {
    Running r = logOn(store, 1);
    // Execution reports wait for room in their queue: taken here, so the reader never stalls.
    std::jthread drain([&r](std::stop_token stop) {
      while (!stop.stop_requested())
        (void)r.gw->GetExecutionReports().takeFor(std::chrono::milliseconds(50), stop);
    });
    NewOrder order;
    order.Symbol = "XAUUSD";
    order.OrderQty = 1;
    int64_t peerSeq = 1;
    std::string fills;
    // Waits until the session has read every message fed so far.
    auto waitRead = [&] {
      while (r.gw->GetDetailedStatus().at("ORLEQ2").InSeqNum < peerSeq) ::usleep(200);
    };
    for (int64_t i = 1; i <= orders; ++i) {
      const Result<std::string> sent = r.gw->SendOrder("ORLEQ2", order);
      if (sent.err) {
        std::fprintf(stderr, "bench_store: order %lld refused\n", static_cast<long long>(i));
        return 1;
      }
      fills += peerMessage(++peerSeq, fmt::format("8\x01"
                                                  "37=O{0}\x01"
                                                  "17=E{0}\x01"
                                                  "11={1}\x01"
                                                  "150=F\x01"
                                                  "39=2\x01"
                                                  "55=XAUUSD\x01"
                                                  "54=1\x01"
                                                  "38=1\x01"
                                                  "32=1\x01"
                                                  "31=2650\x01"
                                                  "14=1\x01"
                                                  "151=0\x01"
                                                  "6=2650",
                                                  i, sent.value.get()));
      if (i % 1000 == 0 || i == orders) {
        r.stream->feed(std::move(fills));
        fills.clear();
        waitRead();
      }
      if (i == 1000) after1000 = residentMiB();
    }
    afterAll = residentMiB();
    lastOrder = r.gw->GetDetailedStatus().at("ORLEQ2").OutSeqNum;
    // Then session messages alone: Heartbeats answering TestRequests, stored like the orders
    // but kept by no table of their own, so that their memory is the store's alone.
    const int64_t before = r.gw->GetDetailedStatus().at("ORLEQ2").OutSeqNum;
    for (int64_t fed = 0; fed < heartbeats;) {
      std::string chunk;
      for (int i = 0; i < 1000 && fed < heartbeats; ++i, ++fed)
        chunk += peerMessage(++peerSeq,
                             "1\x01"
                             "112=t");
      r.stream->feed(std::move(chunk));
      while (r.gw->GetDetailedStatus().at("ORLEQ2").OutSeqNum < before + fed) ::usleep(200);
    }
    afterHeartbeats = residentMiB();
    lastSent = r.gw->GetDetailedStatus().at("ORLEQ2").OutSeqNum;
    lastPeerSeq = peerSeq;
  }

  // A restart on the same store, and the counterparty asks for the last `resend` orders.
  Running r = logOn(store, lastPeerSeq + 1);
  // The orders (2 on, after the Logon): answered with copies read from the journal.
  const int64_t begin = 2;
  const int64_t end = std::min(lastOrder, begin + resend - 1);
  const auto start = Clock::now();
  r.stream->feed(peerMessage(lastPeerSeq + 2, fmt::format("2\x01"
                                                          "7={}\x01"
                                                          "16={}",
                                                          begin, end)));
  r.stream->waitAnswered(end);
  const double answerMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  r.gw.reset();
  std::filesystem::remove_all(store);

  std::printf("\nStore of sent messages (%s per message in memory: one index entry)\n",
              fmt::format("{} bytes", MessageJournal::kIndexEntryBytes).c_str());
  std::printf("resident memory after %8d orders: %8.1f MiB\n", 1000, after1000);
  std::printf(
      "resident memory after %8lld orders: %8.1f MiB  (%.1f bytes per order beyond the "
      "first 1,000)\n",
      static_cast<long long>(orders), afterAll,
      orders > 1000 ? (afterAll - after1000) * 1024 * 1024 / static_cast<double>(orders - 1000)
                    : 0.0);
  std::printf(
      "resident memory after %8lld more Heartbeats: %8.1f MiB  (%.1f bytes per stored "
      "message)\n",
      static_cast<long long>(heartbeats), afterHeartbeats,
      heartbeats > 0 ? (afterHeartbeats - afterAll) * 1024 * 1024 / static_cast<double>(heartbeats)
                     : 0.0);
  std::printf("after a restart: journal of %lld messages read back in %.0f ms\n",
              static_cast<long long>(lastSent), r.loadMs);
  std::printf("ResendRequest for %lld orders answered in %.0f ms (%.2f us per message)\n",
              static_cast<long long>(end - begin + 1), answerMs,
              answerMs * 1000 / static_cast<double>(end - begin + 1));
  return 0;
}

}  // namespace
}  // namespace fix

int main(int argc, char** argv) {
  std::string work = ".";
  int64_t orders = 1000000;
  int64_t resend = 100000;
  int64_t heartbeats = 1000000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--work") work = argv[i + 1];
    if (flag == "--orders") orders = std::atoll(argv[i + 1]);
    if (flag == "--resend") resend = std::atoll(argv[i + 1]);
    if (flag == "--heartbeats") heartbeats = std::atoll(argv[i + 1]);
  }
  return fix::run(work, std::max<int64_t>(orders, 1000), heartbeats, resend);
}
