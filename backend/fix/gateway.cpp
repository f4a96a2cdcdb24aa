// The gateway: the table of sessions and the queues their records go to, and the public
// operations, which find the session and hand over to it.
#include "fixgw/gateway.hpp"

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/chrono.h>

#include "gateway_internal.hpp"
#include "log.hpp"
#include "session/session.hpp"

namespace fix {

std::string formatRFC3339(WallTime t) {
  if (t == WallTime{}) return "0001-01-01T00:00:00Z";
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  std::string out =
      fmt::format("{:%Y-%m-%dT%H:%M:%S}", fmt::gmtime(static_cast<std::time_t>(secs.count())));
  // The fraction with as many digits as it needs, none when it is whole.
  if (const auto frac = (ns - secs).count(); frac != 0) {
    std::string digits = fmt::format("{:09d}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + "Z";
}

void to_json(nlohmann::ordered_json& j, const SessionInfo& info) {
  j = nlohmann::ordered_json{
      {"id", info.ID},
      {"name", info.Name},
      {"status", info.Status},
      {"outSeqNum", info.OutSeqNum},
      {"inSeqNum", info.InSeqNum},
      {"lastHeartbeat", formatRFC3339(info.LastHeartbeat)},
      {"host", info.Host},
      {"port", info.Port},
      {"senderCompID", info.SenderCompID},
      {"targetCompID", info.TargetCompID},
      {"tradingAccount", info.TradingAccount},
  };
  if (info.Supervision) {
    j["reconnects"] = info.Supervision->Reconnects;
    j["lastError"] = info.Supervision->LastError;
  }
}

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
class QueueSink final : public EventSink {
 public:
  BoundedQueue<ExecutionReport> execReports{1000};
  BoundedQueue<MarketData> marketData{10000};
  BoundedQueue<MarketDataReject> mdRejects{100};
  BoundedQueue<Position> positions{1000};
  BoundedQueue<TradeCapture> trades{5000};
  BoundedQueue<OrderStatus> orderStatuses{1000};

  bool deliver(Record& record, Delivery delivery, std::stop_token stop,
               WakeupBatch* wakeups) override {
    return std::visit(
        [&](auto& r) {
          // A session-level reject has no queue of its own: its log line is all a program that
          // polls sees of it.
          if constexpr (std::is_same_v<std::decay_t<decltype(r)>, SessionReject>) {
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
};

struct FIXGateway::Impl {
  QueueSink queues;
  // Fixed at construction; sessions are destroyed (their tasks joined) before the queues.
  std::map<std::string, std::unique_ptr<fix::Session>> sessions;

  fix::Session* find(const std::string& id) const {
    auto it = sessions.find(id);
    return it == sessions.end() ? nullptr : it->second.get();
  }
  ~Impl() {
    // Every session is told to stop first, so that none waits for another's teardown.
    sessions.clear();
  }
};

std::unique_ptr<FIXGateway> makeGateway(GatewayConfig config, Timings timings,
                                        SessionEnvironment env) {
  auto impl = std::make_unique<FIXGateway::Impl>();
  // A store that cannot be made is not fatal: saves then fail and the numbers go on in
  // memory. But they would start again at 1 after a restart, so it is said at once.
  if (std::optional<std::string> problem = makeStoreDirectory(*env.files, config.storeDir))
    logf("[FIX] Cannot create store directory {}: {}; sequence numbers are kept in memory only",
         config.storeDir, *problem);
  // In the order of their IDs, as the table keeps them: each session loads its numbers as it
  // is made, and says so in the log.
  std::sort(config.sessions.begin(), config.sessions.end(),
            [](const SessionConfig& a, const SessionConfig& b) { return a.ID < b.ID; });
  for (SessionConfig& c : config.sessions) {
    std::string id = c.ID;
    impl->sessions.emplace(id, std::make_unique<fix::Session>(std::move(c), config.storeDir,
                                                              timings, env, impl->queues));
  }
  return std::make_unique<FIXGateway>(std::move(impl));
}

// ----- FIXGateway

FIXGateway::FIXGateway(EnvLookup env, Timings timings)
    : FIXGateway(std::move(makeGateway(loadConfig(env), timings, SessionEnvironment{})->impl_)) {}
FIXGateway::FIXGateway(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FIXGateway::~FIXGateway() = default;

Error FIXGateway::Connect(const std::string& id) {
  fix::Session* s = impl_->find(id);
  if (s == nullptr) return Error::format(ErrorCode::kConfiguration, "session not found: {}", id);
  return s->connect();
}
Error FIXGateway::Disconnect(const std::string& id) {
  fix::Session* s = impl_->find(id);
  if (s == nullptr) return Error::format(ErrorCode::kConfiguration, "session not found: {}", id);
  s->disconnect();
  return {};
}
std::map<std::string, SessionInfo> FIXGateway::GetDetailedStatus() const {
  std::map<std::string, SessionInfo> out;
  for (const auto& [id, s] : impl_->sessions) out.emplace(id, s->info());
  return out;
}
Result<std::string> FIXGateway::SubscribeMarketData(const std::string& id,
                                                    const std::string& symbol) {
  fix::Session* s = impl_->find(id);
  if (s == nullptr) return Error::format(ErrorCode::kConfiguration, "session not found: {}", id);
  return s->subscribeMarketData(symbol);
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
  const fix::Session* s = impl_->find(id);
  return s == nullptr ? nullptr : &s->config();
}

std::unique_ptr<FIXGateway> NewFIXGateway(EnvLookup env, Timings timings) {
  return std::make_unique<FIXGateway>(std::move(env), timings);
}

}  // namespace fix
