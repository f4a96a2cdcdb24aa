// The QuickFIX side of the order-entry benchmark: a QuickFIX initiator that logs on as ORLEQ2
// to ORLEQ at provider-sim and sends market orders one at a time, each once the previous one's
// fill has arrived. Its usual durable set-up (ThreadedSocketInitiator, FileStore, FileLog, the
// FIX 4.4 data dictionary), or with --memory the same with a MemoryStore and no log.
//
//   bench_order_quickfix --port P --orders N --skip K --dir DIR --dict FIX44.xml [--memory]
//
// Per order, from just before the NewOrderSingle is made up: to the return of sendToTarget,
// which writes the message on the calling thread (order to wire); and to the fromApp call of
// its fill, the ExecutionReport with 150=F or 39=2 (round trip). Prints the same lines as
// bench_order_gateway.
#include <quickfix/Application.h>
#include <quickfix/FileLog.h>
#include <quickfix/FileStore.h>
#include <quickfix/MessageStore.h>
#include <quickfix/Session.h>
#include <quickfix/SessionSettings.h>
#include <quickfix/ThreadedSocketInitiator.h>
#include <quickfix/fix44/NewOrderSingle.h>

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
  long long orders = 0;
  long long skip = 0;
  std::string dir;
  std::string dictionary;
  bool memory = false;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string value = i + 1 < argc ? argv[i + 1] : "";
    if (a == "--port") o.port = std::atoi(value.c_str()), ++i;
    if (a == "--orders") o.orders = std::atoll(value.c_str()), ++i;
    if (a == "--skip") o.skip = std::atoll(value.c_str()), ++i;
    if (a == "--dir") o.dir = value, ++i;
    if (a == "--dict") o.dictionary = value, ++i;
    if (a == "--memory") o.memory = true;
  }
  return o;
}

// Hands the fills from QuickFIX's reader thread to the thread that sends the orders.
class OrderApp : public FIX::Application {
 public:
  void onCreate(const FIX::SessionID&) override {}
  void onLogon(const FIX::SessionID& id) override {
    std::lock_guard<std::mutex> lock(mu_);
    session_ = id;
    loggedOn_ = true;
    changed_.notify_all();
  }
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
    const long long now = bench::monotonicNanos();
    if (message.getHeader().getField(FIX::FIELD::MsgType) != FIX::MsgType_ExecutionReport) return;
    const bool filled =
        (message.isSetField(FIX::FIELD::ExecType) &&
         message.getField(FIX::FIELD::ExecType) == std::string(1, FIX::ExecType_TRADE)) ||
        (message.isSetField(FIX::FIELD::OrdStatus) &&
         message.getField(FIX::FIELD::OrdStatus) == std::string(1, FIX::OrdStatus_FILLED));
    if (!filled) return;
    std::lock_guard<std::mutex> lock(mu_);
    lastFill_ = message.getField(FIX::FIELD::ClOrdID);
    lastFillNanos_ = now;
    changed_.notify_all();
  }

  bool waitLogon(std::chrono::seconds limit, FIX::SessionID& id) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!changed_.wait_for(lock, limit, [&] { return loggedOn_; })) return false;
    id = session_;
    return true;
  }

  // The arrival time of the fill of `clOrdID`, or 0 when none comes within `limit`.
  long long waitFill(const std::string& clOrdID, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!changed_.wait_for(lock, limit, [&] { return lastFill_ == clOrdID; })) return 0;
    return lastFillNanos_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool loggedOn_ = false;
  FIX::SessionID session_;
  std::string lastFill_;
  long long lastFillNanos_ = 0;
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
  std::ostringstream text;
  text << "[DEFAULT]\n"
       << "ConnectionType=initiator\n"
       << "BeginString=FIX.4.4\n"
       << "SenderCompID=ORLEQ2\n"
       << "TargetCompID=ORLEQ\n"
       << "SocketConnectHost=127.0.0.1\n"
       << "SocketConnectPort=" << o.port << "\n"
       << "SocketNodelay=Y\n"
       << "HeartBtInt=30\n"
       << "ReconnectInterval=1\n"
       // No session window: a run must not be logged out at a period boundary. QuickFIX still
       // wants the two times; they name a period whose boundary is twelve hours away.
       << "NonStopSession=Y\n"
       << "StartTime=" << utcClock(-12 * 3600) << "\n"
       << "EndTime=" << utcClock(-12 * 3600 - 1) << "\n"
       << "UseDataDictionary=Y\n"
       << "DataDictionary=" << o.dictionary << "\n"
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
  if (o.port <= 0 || o.orders <= 0 || o.dir.empty() || o.dictionary.empty()) {
    std::fprintf(stderr,
                 "usage: bench_order_quickfix --port P --orders N --skip K --dir DIR --dict FILE "
                 "[--memory]\n");
    return 2;
  }
  try {
    FIX::SessionSettings config = settings(o);
    OrderApp app;
    std::unique_ptr<FIX::MessageStoreFactory> stores;
    std::unique_ptr<FIX::LogFactory> logs;
    std::unique_ptr<FIX::ThreadedSocketInitiator> initiator;
    if (o.memory) {
      stores.reset(new FIX::MemoryStoreFactory());
      initiator.reset(new FIX::ThreadedSocketInitiator(app, *stores, config));
    } else {
      stores.reset(new FIX::FileStoreFactory(config));
      logs.reset(new FIX::FileLogFactory(config));
      initiator.reset(new FIX::ThreadedSocketInitiator(app, *stores, config, *logs));
    }
    initiator->start();
    FIX::SessionID session;
    if (!app.waitLogon(std::chrono::seconds(30), session)) {
      std::printf("FAILED no logon within 30 s\n");
      std::fflush(stdout);
      initiator->stop(true);
      return 1;
    }

    bench::LatencySamples wire(static_cast<size_t>(o.orders));
    bench::LatencySamples roundTrip(static_cast<size_t>(o.orders));
    // ClOrdIDs unique across runs too, as a trading system keeps them.
    const std::string idPrefix = "QF" + std::to_string(time(nullptr)) + "-";
    long long filled = 0;
    for (long long i = 0; i < o.orders; ++i) {
      const long long start = bench::monotonicNanos();
      const std::string clOrdID = idPrefix + std::to_string(i + 1);
      FIX44::NewOrderSingle order(FIX::ClOrdID(clOrdID),
                                  FIX::Side(i % 2 == 0 ? FIX::Side_BUY : FIX::Side_SELL),
                                  FIX::TransactTime(3), FIX::OrdType(FIX::OrdType_MARKET));
      order.set(FIX::Symbol("XAUUSD"));
      order.set(FIX::OrderQty(1));
      order.set(FIX::TimeInForce(FIX::TimeInForce_DAY));
      FIX::Session::sendToTarget(order, session);
      const long long written = bench::monotonicNanos();
      const long long fill = app.waitFill(clOrdID, std::chrono::seconds(10));
      if (fill == 0) {
        std::printf("NOFILL no fill of order %lld (%s) within 10 s\n", i + 1, clOrdID.c_str());
        break;
      }
      wire.add(written - start);
      roundTrip.add(fill - start);
      ++filled;
    }

    bench::printOrderResult(o.orders, filled, wire, roundTrip, o.skip);
    // Without force, QuickFIX sends the Logout at its next timer tick and then waits in whole
    // seconds for the answer: two seconds of every run for nothing measured.
    initiator->stop(true);
    return filled == o.orders ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_order_quickfix: %s\n", e.what());
    return 1;
  }
}
