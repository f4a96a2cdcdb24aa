// Receiver (b) of the end-to-end benchmarks: a QuickFIX initiator in its usual durable set-up
// (ThreadedSocketInitiator, FileStore, FileLog, the FIX 4.4 data dictionary), counting
// fromApp calls; with --memory, in its fastest one instead: a MemoryStore and no log. It logs
// on as ORLEQ2 to ORLEQ at the load source.
//
//   bench_rx_quickfix --port P --count N --dir DIR --dict FIX44.xml [--memory]
//                     [--latency --skip K]
//
// Prints the same RESULT line as bench_rx_gateway; with --latency the latency of a message is
// the time from the stamp in its field 5000 to its fromApp call.
#include <quickfix/Application.h>
#include <quickfix/FileLog.h>
#include <quickfix/FileStore.h>
#include <quickfix/MessageStore.h>
#include <quickfix/Session.h>
#include <quickfix/SessionSettings.h>
#include <quickfix/ThreadedSocketInitiator.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "bench_clock.hpp"
#include "latency_stats.hpp"

namespace {

struct Options {
  int port = 0;
  long long count = 0;
  std::string dir;
  std::string dictionary;
  bool latency = false;
  long long skip = 0;
  bool memory = false;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string value = i + 1 < argc ? argv[i + 1] : "";
    if (a == "--port") o.port = std::atoi(value.c_str()), ++i;
    if (a == "--count") o.count = std::atoll(value.c_str()), ++i;
    if (a == "--dir") o.dir = value, ++i;
    if (a == "--dict") o.dictionary = value, ++i;
    if (a == "--latency") o.latency = true;
    if (a == "--memory") o.memory = true;
    if (a == "--skip") o.skip = std::atoll(value.c_str()), ++i;
  }
  return o;
}

class CountingApp : public FIX::Application {
 public:
  CountingApp(long long count, bool latency)
      : count_(count), latency_(latency), samples_(latency ? static_cast<size_t>(count) : 0) {}

  void onCreate(const FIX::SessionID&) override {}
  void onLogon(const FIX::SessionID&) override {}
  void onLogout(const FIX::SessionID&) override {}
  void toAdmin(FIX::Message&, const FIX::SessionID&) override {}
  void toApp(FIX::Message&, const FIX::SessionID&) throw(FIX::DoNotSend) override {}
  void fromAdmin(const FIX::Message&,
                 const FIX::SessionID&) throw(FIX::FieldNotFound, FIX::IncorrectDataFormat,
                                              FIX::IncorrectTagValue, FIX::RejectLogon) override {}

  void fromApp(const FIX::Message& message,
               const FIX::SessionID&) throw(FIX::FieldNotFound, FIX::IncorrectDataFormat,
                                            FIX::IncorrectTagValue,
                                            FIX::UnsupportedMessageType) override {
    long long now = bench::monotonicNanos();
    if (latency_) samples_.add(now - std::atoll(message.getField(5000).c_str()));
    last_.store(now, std::memory_order_relaxed);
    if (received_.fetch_add(1, std::memory_order_relaxed) + 1 == count_) {
      std::lock_guard<std::mutex> lock(mu_);
      done_.notify_all();
    }
  }

  bool waitAll(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return done_.wait_for(lock, limit, [&] { return received_.load() >= count_; });
  }
  long long received() const { return received_.load(); }
  long long last() const { return last_.load(); }
  const bench::LatencySamples& samples() const { return samples_; }

 private:
  const long long count_;
  const bool latency_;
  bench::LatencySamples samples_;
  std::atomic<long long> received_{0};
  std::atomic<long long> last_{0};
  std::mutex mu_;
  std::condition_variable done_;
};

// hh:mm:ss of the time `secondsFromNow` away, in UTC.
std::string utcClock(long secondsFromNow) {
  time_t t = time(nullptr) + secondsFromNow;
  struct tm parts;
  gmtime_r(&t, &parts);
  char buffer[16];
  strftime(buffer, sizeof buffer, "%H:%M:%S", &parts);
  return buffer;
}

FIX::SessionSettings settings(const Options& o) {
  const std::string start = utcClock(-12 * 3600);
  const std::string end = utcClock(-12 * 3600 - 1);
  std::ostringstream text;
  text << "[DEFAULT]\n"
       << "ConnectionType=initiator\n"
       << "BeginString=FIX.4.4\n"
       << "SenderCompID=ORLEQ2\n"
       << "TargetCompID=ORLEQ\n"
       << "SocketConnectHost=127.0.0.1\n"
       << "SocketConnectPort=" << o.port << "\n"
       << "HeartBtInt=30\n"
       << "ReconnectInterval=1\n"
       // No session window: a run must not be logged out at a period boundary. QuickFIX still
       // wants the two times; they name a period whose boundary is twelve hours away.
       << "NonStopSession=Y\n"
       << "StartTime=" << start << "\n"
       << "EndTime=" << end << "\n"
       << "UseDataDictionary=Y\n"
       << "DataDictionary=" << o.dictionary
       << "\n"
       // The load source stamps its messages once, before the run; with SendingTime checked
       // against the clock a slow run would be rejected part way.
       << "CheckLatency=N\n"
       // 5000 carries the send-time stamp.
       << "ValidateUserDefinedFields=N\n"
       << "PersistMessages=Y\n"
       << "FileStorePath=" << o.dir << "/store\n"
       << "FileLogPath=" << o.dir << "/log\n"
       << "\n[SESSION]\n";
  std::istringstream stream(text.str());
  return FIX::SessionSettings(stream);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  if (o.port <= 0 || o.count <= 0 || o.dir.empty() || o.dictionary.empty()) {
    std::fprintf(stderr,
                 "usage: bench_rx_quickfix --port P --count N --dir DIR --dict FILE [--latency]\n");
    return 2;
  }
  try {
    FIX::SessionSettings config = settings(o);
    CountingApp app(o.count, o.latency);
    FIX::FileStoreFactory fileStores(config);
    FIX::MemoryStoreFactory memoryStores;
    FIX::FileLogFactory logs(config);
    std::unique_ptr<FIX::ThreadedSocketInitiator> initiator;
    if (o.memory) {
      initiator.reset(new FIX::ThreadedSocketInitiator(app, memoryStores, config));
    } else {
      initiator.reset(new FIX::ThreadedSocketInitiator(app, fileStores, config, logs));
    }
    initiator->start();
    app.waitAll(std::chrono::seconds(600));
    const long long cpu = bench::processCpuNanos();

    std::string line = "RESULT received=" + std::to_string(app.received()) +
                       " last_ns=" + std::to_string(app.last()) +
                       " hwm_kib=" + std::to_string(bench::peakResidentKiB()) +
                       " cpu_ns=" + std::to_string(cpu);
    if (o.latency) line += app.samples().summary(static_cast<size_t>(o.skip));
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    initiator->stop(true);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_rx_quickfix: %s\n", e.what());
    return 1;
  }
  return 0;
}
