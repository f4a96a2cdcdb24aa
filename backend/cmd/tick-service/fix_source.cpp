/*
 * Feeds the hub with quotes from one gateway session. The gateway's callbacks arrive through
 * QuoteHandler, turn each quote into a tick, pass it through the book and put the result in a
 * waiting list; a worker thread empties that list every few milliseconds and publishes it as one
 * batch. The mutex guards the list, the book, the drop count and the two flags, and is not held
 * during calls into the gateway or the hub. start() connects the session before it starts the
 * worker, and the destructor stops the worker before it takes the gateway down.
 */
#include "fix_source.hpp"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "fixgw/gateway.hpp"
#include "log.hpp"
#include "top_of_book.hpp"

namespace ticks {

namespace {

// Quotes wait this long at most before they are stored and sent on, many to a transaction.
constexpr auto kBatchInterval = std::chrono::milliseconds(10);
// Quotes beyond this while the store is behind are dropped (and counted in the log).
constexpr size_t kMaxWaiting = 100'000;

// Cut, not rounded: 1.2345678 s after the epoch gives 1234567.
int64_t microsSinceEpoch(fix::WallTime t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

}  // namespace

struct FixSource::Impl {
  FixFeedSettings settings;
  TickHub& hub;
  std::mutex mu;
  std::condition_variable wake;
  std::vector<Tick> waiting;
  TopOfBook book;
  size_t droppedSinceLog = 0;
  // Set at each logon of the session and cleared by the worker, so a new logon subscribes the
  // symbols again. Two logons before the worker wakes make one round.
  bool subscribeDue = false;
  bool stopping = false;
  // Declared after the state its callbacks use, so it is destroyed before that state when start()
  // gives up early.
  std::unique_ptr<fix::FIXGateway> gateway;
  std::thread worker;

  Impl(FixFeedSettings s, TickHub& h) : settings(std::move(s)), hub(h) {}

  void onLogon(const std::string& id) {
    if (id != settings.session) return;
    hub.setFeedState(fmt::format("session {} logged on", id));
    // Subscribing calls into the gateway: not from inside its own callback.
    {
      std::lock_guard lock(mu);
      subscribeDue = true;
    }
    wake.notify_one();
  }
  void onLogout(const std::string& id, const std::string& reason) {
    if (id == settings.session) hub.setFeedState(fmt::format("session {} down: {}", id, reason));
  }
  // Positions 0 and 1 pass, 2 and deeper do not. Nothing wakes the worker here: it looks at the
  // list every 10 ms by itself, which is what gathers quotes into batches.
  void onMarketData(const fix::MarketData& q) {
    // Deeper levels of a book are not the market's price.
    if (!usableSymbol(q.Symbol) || q.MDEntryPositionNo > 1) return;
    Tick t;
    t.symbol = q.Symbol;
    t.timeUs = microsSinceEpoch(q.Timestamp);
    t.bid = q.Bid;
    t.ask = q.Ask;
    t.bidSize = q.BidSize;
    t.askSize = q.AskSize;
    t.lp = q.SessionID;
    std::lock_guard lock(mu);
    std::optional<Tick> top = book.apply(t);
    if (!top) return;
    // With 100000 ticks waiting it is the new one that is dropped, not the oldest.
    if (waiting.size() >= kMaxWaiting) {
      ++droppedSinceLog;
      return;
    }
    waiting.push_back(std::move(*top));
  }

  void run() {
    std::unique_lock lock(mu);
    while (!stopping) {
      // Wakes early only for a stop or a due subscription. The predicate is tested before the
      // first wait, so a logon that came before this thread started is not lost.
      wake.wait_for(lock, kBatchInterval, [this] { return stopping || subscribeDue; });
      if (subscribeDue) {
        subscribeDue = false;
        // Released for the calls: a quote that arrives meanwhile needs the same mutex in
        // onMarketData().
        lock.unlock();
        for (const auto& symbol : settings.symbols) {
          auto sent = gateway->SubscribeMarketData(settings.session, symbol);
          if (sent.err)
            fix::logf("tick-service: cannot subscribe {}: {}", symbol, sent.err.message());
        }
        lock.lock();
      }
      if (waiting.empty()) continue;
      std::vector<Tick> batch;
      // The swap takes the whole list in constant time, so callbacks can go on filling an empty
      // one while the store works.
      batch.swap(waiting);
      const size_t dropped = std::exchange(droppedSinceLog, 0);
      lock.unlock();
      if (dropped > 0) fix::logf("tick-service: dropped {} quotes: the store is behind", dropped);
      // What the store refused is said in the log; a session's quotes cannot be had again.
      (void)hub.publish(std::move(batch));
      lock.lock();
    }
  }
};

namespace {

// The gateway's handler; the gateway keeps it, and it reaches the source, which outlives the
// gateway.
class QuoteHandler : public fix::EventHandler {
 public:
  explicit QuoteHandler(FixSource::Impl& source) : source_(source) {}
  void onLogon(const std::string& id) override { source_.onLogon(id); }
  void onLogout(const std::string& id, const std::string& reason) override {
    source_.onLogout(id, reason);
  }
  void onMarketData(const fix::MarketData& q) override { source_.onMarketData(q); }
  void onMarketDataReject(const fix::MarketDataReject& r) override {
    fix::logf("tick-service: subscription {} rejected: {} {}", r.MDReqID, r.Reason, r.Text);
  }

 private:
  FixSource::Impl& source_;
};

}  // namespace

fix::Result<std::unique_ptr<FixSource>> FixSource::start(const FixFeedSettings& settings,
                                                         TickHub& hub) {
  auto impl = std::make_unique<Impl>(settings, hub);
  fix::GatewayOptions options;
  options.settingsFile = settings.settingsFile.string();
  if (options.settingsFile.empty()) {
    // A data root of "data/ticks" gives "data"; a bare "ticks" has no parent, hence ".".
    const std::filesystem::path base = settings.dataRoot.parent_path().empty()
                                           ? std::filesystem::path(".")
                                           : settings.dataRoot.parent_path();
    // The error is not looked at: a folder that could not be made shows up when the file is
    // written.
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    const std::filesystem::path file = base / "tick-service-session.toml";
    std::string text(kBuiltInSession);
    const std::string store = (base / "tick-service-fixstore").string();
    // 7 is the length of "{store}". The built-in text must keep that mark, since replace() throws
    // when find() comes back with npos.
    text.replace(text.find("{store}"), 7, store);
    std::ofstream out(file, std::ios::trunc);
    out << text;
    // Closed before the test, so that a failure of the last flush counts too.
    out.close();
    if (!out) return fix::Error::format(fix::ErrorCode::kIO, "cannot write {}", file.string());
    options.settingsFile = file.string();
    impl->settings.settingsFile = file;
  }
  options.handler = std::make_shared<QuoteHandler>(*impl);
  options.queues = false;
  auto opened = fix::OpenFIXGateway(std::move(options));
  if (opened.err) return opened.err;
  impl->gateway = std::move(opened.value).get();
  if (impl->gateway->Session(impl->settings.session) == nullptr)
    return fix::Error::format(fix::ErrorCode::kConfiguration, "{} has no session {}",
                              impl->settings.settingsFile.string(), impl->settings.session);
  hub.setFeedState(fmt::format("session {} connecting", impl->settings.session));
  // Callbacks may come from here on, before the worker runs; ticks and a due subscription wait in
  // impl until it does.
  if (fix::Error e = impl->gateway->Connect(impl->settings.session)) return e;
  Impl* raw = impl.get();
  // Started last: each error return above destroys Impl while it has no running thread to join.
  impl->worker = std::thread([raw] { raw->run(); });
  return std::unique_ptr<FixSource>(new FixSource(std::move(impl)));
}

FixSource::FixSource(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FixSource::~FixSource() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  // The worker calls into the gateway, so it must have ended before the gateway goes.
  impl_->worker.join();
  (void)impl_->gateway->Disconnect(impl_->settings.session);
  impl_->gateway.reset();  // joins the session's threads: no callback after this
}

}  // namespace ticks
