// Sends a message type of its own (35=U1: four fields and a repeating group of legs) and a
// NewOrderSingle with a venue's own field (6123, a strategy tag) on one session of a settings
// file, then waits for the order's fill and for a News (35=B), whose headline and lines of text
// it reads through onMessage:
//   custom-messages [SETTINGS_FILE] [SESSION_ID] [SECONDS]
// Prints "sent U1 <MsgSeqNum>", "sent order <ClOrdID>", "fill <ClOrdID> <ExecType>" and
// "news <headline>: <line>" for each line. Exits 0 when the fill and a News arrived, 1 on a
// failure (said on standard error), 2 when the time ran out first.
#include <fixgw/gateway.hpp>
#include <fixgw/message.hpp>
#include <fixgw/message_view.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace {

// What has arrived so far, read and changed under the reader's lock.
struct Arrived {
  bool loggedOn = false;
  bool news = false;
  std::vector<std::string> filled;  // ClOrdIDs
  std::string ended;                // why the session ended, when it did
  bool filledOrder(const std::string& clOrdID) const {
    return std::find(filled.begin(), filled.end(), clOrdID) != filled.end();
  }
};

class Reader : public fix::EventHandler {
 public:
  void onLogon(const std::string& id) override {
    fmt::print("logon {}\n", id);
    update([&](Arrived& a) { a.loggedOn = true; });
  }
  void onLogout(const std::string& id, const std::string& reason) override {
    fmt::print("logout {}: {}\n", id, reason);
    update([&](Arrived& a) { a.ended = reason; });
  }
  void onExecutionReport(const fix::ExecutionReport& r) override {
    fmt::print("fill {} {}\n", r.ClOrdID, r.ExecType);
    update([&](Arrived& a) { a.filled.push_back(r.ClOrdID); });
  }
  void onMessage(const std::string&, const fix::MessageView& m) override {
    if (m.msgType() != "B") return;
    // The view lives as long as this call: what is kept is copied out.
    const std::string headline(m.field(148));
    for (const fix::MessageView& line : m.group(33, {58, 354, 355}))
      fmt::print("news {}: {}\n", headline, line.field(58));
    update([&](Arrived& a) { a.news = true; });
  }

  // Waits until `done` holds or the session ended, and gives what had arrived by then.
  template <typename Done>
  Arrived waitFor(std::chrono::steady_clock::time_point deadline, Done done) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return done(arrived_) || !arrived_.ended.empty(); });
    return arrived_;
  }

 private:
  template <typename Change>
  void update(Change change) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      change(arrived_);
    }
    std::fflush(stdout);
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  Arrived arrived_;
};

int fail(const std::string& message) {
  fmt::print(stderr, "custom-messages: {}\n", message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string settings = argc > 1 ? argv[1] : "custom.toml";
  const std::string id = argc > 2 ? argv[2] : "CUSTOM";
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 15;
  if (seconds <= 0) return fail("the number of seconds must be a positive whole number");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);

  auto reader = std::make_shared<Reader>();
  fix::GatewayOptions options;
  options.settingsFile = settings;
  options.handler = reader;
  options.queues = false;  // the handler sees every record
  auto opened = fix::OpenFIXGateway(std::move(options));
  if (!opened.ok()) return fail(opened.err.message());
  auto gw = std::move(opened.value).get();

  if (auto err = gw->Connect(id)) return fail(err.message());
  Arrived a = reader->waitFor(deadline, [](const Arrived& x) { return x.loggedOn; });
  if (!a.loggedOn)
    return fail(fmt::format("session {} did not log on within {} s: {}", id, seconds, a.ended));

  // A message type the gateway has no request for: its fields in order, then a group whose
  // count (555, NoLegs) is written from its entries.
  fix::Message u1("U1");
  u1.set(5000, "alpha").set(5001, 42).set(5002, fix::Decimal{12550, 3}).set(5003, true);
  fix::Group& legs = u1.group(555);
  legs.addEntry().set(600, "XAUUSD").set(624, '1');
  legs.addEntry().set(600, "XAGUSD").set(624, '2');
  fix::Result<int64_t> seq = gw->Send(id, u1);
  if (!seq.ok()) return fail(seq.err.message());
  fmt::print("sent U1 {}\n", *seq.value);

  // An order with the venue's strategy tag, written after the order's own fields.
  fix::NewOrder order;
  order.Symbol = "XAUUSD";
  order.OrderQty = 1;
  order.ExtraFields.set(6123, "strat-7");
  fix::Result<std::string> clOrdID = gw->SendOrder(id, order);
  if (!clOrdID.ok()) return fail(clOrdID.err.message());
  fmt::print("sent order {}\n", *clOrdID.value);
  std::fflush(stdout);

  a = reader->waitFor(deadline,
                      [&](const Arrived& x) { return x.filledOrder(*clOrdID.value) && x.news; });
  (void)gw->Disconnect(id);
  gw.reset();  // joins the session's threads: no callback runs after this
  if (a.filledOrder(*clOrdID.value) && a.news) return 0;
  if (!a.ended.empty()) return fail(fmt::format("session {} ended: {}", id, a.ended));
  fmt::print(stderr, "custom-messages: within {} s: fill {}, news {}\n", seconds,
             a.filledOrder(*clOrdID.value) ? "yes" : "no", a.news ? "yes" : "no");
  return 2;
}
