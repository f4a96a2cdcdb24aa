// The gateway: the table of sessions and the queues their records go to, and the public
// operations, which find the session and hand over to it.
#include "fixgw/gateway.hpp"

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "gateway_internal.hpp"
#include "log.hpp"
#include "session/session.hpp"
#include "wire/peer_text.hpp"

namespace fix {

namespace {

// Creates every missing directory of `dir` with 0755. Returns what went wrong when `dir` is not
// a directory afterwards.
std::optional<std::string> makeStoreDirectory(FileSystem& fs, const std::string& dir) {
  int lastError = 0;
  std::filesystem::path partial;
  for (const auto& part : std::filesystem::path(dir)) {
    partial /= part;
    if (fs.mkdir(partial.string(), 0755) != 0 && errno != EEXIST) lastError = errno;
  }
  struct stat st {};
  if (fs.stat(dir, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    lastError = ENOTDIR;
  } else if (lastError == 0) {
    lastError = errno;
  }
  return std::strerror(lastError);
}

}  // namespace

// The product's sink: one bounded queue per kind of record.
class QueueSink final : public EventSink, public MarketDataRunSink {
 public:
  BoundedQueue<ExecutionReport> execReports{1000};
  BoundedQueue<MarketData> marketData{10000};
  BoundedQueue<MarketDataReject> mdRejects{100};
  BoundedQueue<Position> positions{1000};
  BoundedQueue<TradeCapture> trades{5000};
  BoundedQueue<OrderStatus> orderStatuses{1000};
  BoundedQueue<Book> books{10000};

  // The queues whose takers may wait actively (the books' queue keeps its takers asleep).
  template <typename F>
  void forEachTakenQueue(F&& f) {
    f(execReports);
    f(marketData);
    f(mdRejects);
    f(positions);
    f(trades);
    f(orderStatuses);
  }
  void setActiveWait(std::chrono::nanoseconds wait) {
    forEachTakenQueue([wait](auto& q) { q.setActiveWait(wait); });
  }
  void setAdaptiveWait(std::chrono::nanoseconds longestGap) {
    forEachTakenQueue([longestGap](auto& q) { q.setAdaptiveWait(longestGap); });
  }

  size_t tryPutMarketData(std::span<StagedRecord> run, WakeupBatch* wakeups) override {
    // In holds of at most this many, so that a consumer never waits long for the lock behind
    // the quotes of a whole read.
    constexpr size_t kMaxPerHold = 64;
    size_t taken = 0;
    while (taken < run.size()) {
      const std::span<StagedRecord> part =
          run.subspan(taken, std::min(kMaxPerHold, run.size() - taken));
      const size_t n = marketData.tryPutSome(
          part.size(),
          [part](size_t i) -> MarketData& { return std::get<MarketData>(part[i].record); },
          wakeups);
      taken += n;
      if (n < part.size()) break;
    }
    return taken;
  }

  bool deliver(Record& record, Delivery delivery, std::stop_token stop,
               WakeupBatch* wakeups) override {
    return std::visit(
        [&](auto& r) {
          // Rejects of our messages have no queue of their own: a program that polls sees them
          // in the log, and those that name an order also in the order's status.
          using T = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<T, SessionReject> || std::is_same_v<T, OrderCancelReject> ||
                        std::is_same_v<T, BusinessMessageReject>) {
            return true;
          } else {
            auto& queue = queueOf(r);
            // Moved from only when taken: a record left behind is reported by the caller.
            if (delivery == Delivery::kWait) return queue.putFrom(r, std::move(stop));
            return queue.tryPutFrom(r, wakeups);
          }
        },
        record);
  }

 private:
  BoundedQueue<ExecutionReport>& queueOf(ExecutionReport&) { return execReports; }
  BoundedQueue<MarketData>& queueOf(MarketData&) { return marketData; }
  BoundedQueue<MarketDataReject>& queueOf(MarketDataReject&) { return mdRejects; }
  BoundedQueue<Position>& queueOf(Position&) { return positions; }
  BoundedQueue<TradeCapture>& queueOf(TradeCapture&) { return trades; }
  BoundedQueue<OrderStatus>& queueOf(OrderStatus&) { return orderStatuses; }
  BoundedQueue<Book>& queueOf(Book&) { return books; }
};

// The application's callbacks, beside the queues or instead of them: each record is handed to
// the handler on the session's reader, then to the queues when they are kept. A callback that
// throws must not end the process, nor the session whose reader or connect task called it: the
// exception stops at this boundary, is logged, and the record still goes to the queues.
class CallbackSink final : public EventSink {
 public:
  CallbackSink(std::shared_ptr<EventHandler> handler, EventSink* queues)
      : handler_(std::move(handler)), queues_(queues) {}

  bool deliver(Record& record, Delivery delivery, std::stop_token stop,
               WakeupBatch* wakeups) override {
    EventHandler& h = *handler_;
    std::visit(
        [&](const auto& r) {
          using T = std::decay_t<decltype(r)>;
          auto call = [&](std::string_view name, auto member) {
            guarded(name, r.SessionID, [&] { (h.*member)(r); });
          };
          if constexpr (std::is_same_v<T, MarketData>)
            call("onMarketData", &EventHandler::onMarketData);
          if constexpr (std::is_same_v<T, MarketDataReject>)
            call("onMarketDataReject", &EventHandler::onMarketDataReject);
          if constexpr (std::is_same_v<T, ExecutionReport>)
            call("onExecutionReport", &EventHandler::onExecutionReport);
          if constexpr (std::is_same_v<T, Position>) call("onPosition", &EventHandler::onPosition);
          if constexpr (std::is_same_v<T, TradeCapture>)
            call("onTradeCapture", &EventHandler::onTradeCapture);
          if constexpr (std::is_same_v<T, OrderStatus>)
            call("onOrderStatus", &EventHandler::onOrderStatus);
          if constexpr (std::is_same_v<T, SessionReject>)
            call("onSessionReject", &EventHandler::onSessionReject);
          if constexpr (std::is_same_v<T, OrderCancelReject>)
            call("onOrderCancelReject", &EventHandler::onOrderCancelReject);
          if constexpr (std::is_same_v<T, BusinessMessageReject>)
            call("onBusinessMessageReject", &EventHandler::onBusinessMessageReject);
          if constexpr (std::is_same_v<T, Book>) call("onBook", &EventHandler::onBook);
        },
        record);
    if (queues_ == nullptr) return true;
    return queues_->deliver(record, delivery, std::move(stop), wakeups);
  }
  bool takesMessages() const override { return handler_->takesMessages(); }
  void message(const std::string& sessionID, const MessageView& msg) override {
    guarded("onMessage", sessionID, [&] { handler_->onMessage(sessionID, msg); });
  }
  void loggedOn(const std::string& sessionID) override {
    guarded("onLogon", sessionID, [&] { handler_->onLogon(sessionID); });
  }
  void loggedOut(const std::string& sessionID, const std::string& reason) override {
    guarded("onLogout", sessionID, [&] { handler_->onLogout(sessionID, reason); });
  }
  void connectFailed(const ConnectFailure& failure) override {
    guarded("onConnectFailed", failure.SessionID, [&] { handler_->onConnectFailed(failure); });
  }

 private:
  template <typename Call>
  static void guarded(std::string_view callback, const std::string& sessionID, Call&& call) {
    try {
      call();
    } catch (const std::exception& e) {
      logf("[FIX] Callback {} of session {} threw: {}; the session goes on", callback, sessionID,
           PeerText{e.what()});
    } catch (...) {
      logf("[FIX] Callback {} of session {} threw: {}; the session goes on", callback, sessionID,
           "an exception that is not a std::exception");
    }
  }

  std::shared_ptr<EventHandler> handler_;
  EventSink* queues_;
};

struct FIXGateway::Impl {
  QueueSink queues;
  std::unique_ptr<CallbackSink> callbacks;
  // A settings file that was refused: the gateway has no sessions, and says why to every call.
  Error configError;
  // Fixed at construction; sessions are destroyed (their tasks joined) before the queues.
  std::map<std::string, std::unique_ptr<fix::Session>> sessions;

  EventSink& sink() { return callbacks ? static_cast<EventSink&>(*callbacks) : queues; }
  // The sessions' sink when it takes runs of quotes: the queues, when no callback comes first.
  MarketDataRunSink* marketDataRuns() { return callbacks ? nullptr : &queues; }
  Result<fix::Session*> find(const std::string& id) const {
    if (configError) return configError;
    auto it = sessions.find(id);
    if (it == sessions.end())
      return Error::format(ErrorCode::kConfiguration, "session not found: {}", id);
    return it->second.get();
  }
  ~Impl() {
    // Every session is told to stop first, so that none waits for another's teardown.
    sessions.clear();
  }
};

std::unique_ptr<FIXGateway> makeGateway(GatewayConfig config, Timings timings,
                                        SessionEnvironment env,
                                        std::shared_ptr<EventHandler> handler, bool queues,
                                        std::chrono::nanoseconds queueActiveWait,
                                        std::chrono::nanoseconds queueAdaptiveWait) {
  auto impl = std::make_unique<FIXGateway::Impl>();
  impl->queues.setActiveWait(queueActiveWait);
  impl->queues.setAdaptiveWait(queueAdaptiveWait);
  if (handler)
    impl->callbacks =
        std::make_unique<CallbackSink>(std::move(handler), queues ? &impl->queues : nullptr);
  // A store that cannot be made is not fatal: saves then fail and the numbers go on in
  // memory. But they would start again at 1 after a restart, so it is said at once.
  std::set<std::string> storeDirs = {config.storeDir};
  for (const SessionConfig& c : config.sessions)
    if (!c.StoreDir.empty()) storeDirs.insert(c.StoreDir);
  for (const std::string& dir : storeDirs) {
    if (std::optional<std::string> problem = makeStoreDirectory(*env.files, dir))
      logf("[FIX] Cannot create store directory {}: {}; sequence numbers are kept in memory only",
           dir, *problem);
  }
  // In the order of their IDs, as the table keeps them: each session loads its numbers as it
  // is made, and says so in the log.
  std::sort(config.sessions.begin(), config.sessions.end(),
            [](const SessionConfig& a, const SessionConfig& b) { return a.ID < b.ID; });
  for (SessionConfig& c : config.sessions) {
    std::string id = c.ID;
    std::string storeDir = c.StoreDir.empty() ? config.storeDir : c.StoreDir;
    impl->sessions.emplace(
        id, std::make_unique<fix::Session>(std::move(c), std::move(storeDir), timings, env,
                                           impl->sink(), impl->marketDataRuns()));
  }
  return std::make_unique<FIXGateway>(std::move(impl));
}

namespace {

// The settings file that FIX_CONFIG names, if any.
std::string settingsFileOf(const EnvLookup& env) {
  if (!env) return {};
  return env("FIX_CONFIG").value_or("");
}

}  // namespace

// ----- FIXGateway

FIXGateway::FIXGateway(EnvLookup env, Timings timings) {
  const std::string file = settingsFileOf(env);
  if (file.empty()) {
    impl_ = std::move(makeGateway(loadConfig(env), timings, SessionEnvironment{})->impl_);
    return;
  }
  Result<GatewayConfig> config = loadSettingsFile(file, env);
  if (config.err) {
    logf("[FIX] Settings file refused: {}", config.err);
    impl_ = std::make_unique<Impl>();
    impl_->configError = Error::wrap(config.err, "settings file refused: {}", config.err);
    return;
  }
  impl_ =
      std::move(makeGateway(std::move(config.value).get(), timings, SessionEnvironment{})->impl_);
}
FIXGateway::FIXGateway(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FIXGateway::~FIXGateway() = default;

Error FIXGateway::Connect(const std::string& id) {
  Result<fix::Session*> s = impl_->find(id);
  if (s.err) return s.err;
  return (*s.value)->connect();
}
Error FIXGateway::Disconnect(const std::string& id) {
  Result<fix::Session*> s = impl_->find(id);
  if (s.err) return s.err;
  (*s.value)->disconnect();
  return {};
}
std::map<std::string, SessionInfo> FIXGateway::GetDetailedStatus() const {
  std::map<std::string, SessionInfo> out;
  for (const auto& [id, s] : impl_->sessions) out.emplace(id, s->info());
  return out;
}
Result<std::string> FIXGateway::SubscribeMarketData(const std::string& id,
                                                    const std::string& symbol) {
  Result<fix::Session*> s = impl_->find(id);
  if (s.err) return s.err;
  return (*s.value)->subscribeMarketData(symbol);
}
Result<std::string> FIXGateway::SendOrder(const std::string& id, const NewOrder& order) {
  Result<fix::Session*> s = impl_->find(id);
  if (s.err) return s.err;
  return (*s.value)->sendOrder(order);
}
Result<int64_t> FIXGateway::Send(const std::string& id, const Message& message) {
  Result<fix::Session*> s = impl_->find(id);
  if (s.err) return s.err;
  return (*s.value)->sendMessage(message);
}
Result<std::string> FIXGateway::CancelOrder(const std::string& id, const OrderCancel& cancel) {
  Result<fix::Session*> s = impl_->find(id);
  if (s.err) return s.err;
  return (*s.value)->cancelOrder(cancel);
}
Result<std::string> FIXGateway::ReplaceOrder(const std::string& id, const OrderReplace& replace) {
  Result<fix::Session*> s = impl_->find(id);
  if (s.err) return s.err;
  return (*s.value)->replaceOrder(replace);
}
Result<std::string> FIXGateway::RequestOrderStatus(const std::string& id,
                                                   const OrderStatusQuery& query) {
  Result<fix::Session*> s = impl_->find(id);
  if (s.err) return s.err;
  return (*s.value)->requestOrderStatus(query);
}
Result<std::string> FIXGateway::RequestPositions(const std::string& id,
                                                 const PositionQuery& query) {
  Result<fix::Session*> s = impl_->find(id);
  if (s.err) return s.err;
  return (*s.value)->requestPositions(query);
}
Result<std::string> FIXGateway::RequestTradeCaptureReports(const std::string& id,
                                                           const TradeQuery& query) {
  Result<fix::Session*> s = impl_->find(id);
  if (s.err) return s.err;
  return (*s.value)->requestTradeCaptureReports(query);
}
Result<OrderStatus> FIXGateway::GetOrder(const std::string& id, const std::string& clOrdID) const {
  Result<fix::Session*> s = impl_->find(id);
  if (s.err) return s.err;
  std::optional<OrderStatus> order = (*s.value)->order(clOrdID);
  if (!order) return Error::format(ErrorCode::kConfiguration, "unknown order: {}", clOrdID);
  return std::move(*order);
}
std::vector<OrderStatus> FIXGateway::GetOrders(const std::string& id) const {
  Result<fix::Session*> s = impl_->find(id);
  if (s.err) return {};
  return (*s.value)->orders();
}
BoundedQueue<Book>& FIXGateway::GetBooks() {
  return impl_->queues.books;
}
BoundedQueue<MarketData>& FIXGateway::GetMarketData() {
  return impl_->queues.marketData;
}
BoundedQueue<MarketDataReject>& FIXGateway::GetMarketDataRejects() {
  return impl_->queues.mdRejects;
}
BoundedQueue<ExecutionReport>& FIXGateway::GetExecutionReports() {
  return impl_->queues.execReports;
}
BoundedQueue<Position>& FIXGateway::GetPositions() {
  return impl_->queues.positions;
}
BoundedQueue<TradeCapture>& FIXGateway::GetTrades() {
  return impl_->queues.trades;
}
BoundedQueue<OrderStatus>& FIXGateway::GetOrderStatuses() {
  return impl_->queues.orderStatuses;
}
const SessionConfig* FIXGateway::Session(const std::string& id) const {
  Result<fix::Session*> s = impl_->find(id);
  return s.err ? nullptr : &(*s.value)->config();
}

std::unique_ptr<FIXGateway> NewFIXGateway(EnvLookup env, Timings timings) {
  return std::make_unique<FIXGateway>(std::move(env), timings);
}

Result<std::unique_ptr<FIXGateway>> OpenFIXGateway(GatewayOptions options) {
  const std::string file =
      options.settingsFile.empty() ? settingsFileOf(options.env) : options.settingsFile;
  GatewayConfig config;
  if (file.empty()) {
    config = loadConfig(options.env);
  } else {
    Result<GatewayConfig> loaded = loadSettingsFile(file, options.env, options.programTables);
    if (loaded.err) return loaded.err;
    config = std::move(loaded.value).get();
  }
  SessionEnvironment env;
  env.durable = std::move(options.durable);
  env.outboundGuards = std::move(options.outboundGuards);
  return makeGateway(std::move(config), options.timings, std::move(env), std::move(options.handler),
                     options.queues || !options.handler, options.queueActiveWait,
                     options.queueAdaptiveWait);
}

}  // namespace fix
