// The session table, configuration from the environment, the status snapshot, and the public
// operations, which forward to the engine.
#include "fixgw/gateway.hpp"

#include <sys/stat.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "log.hpp"
#include "session/engine.hpp"
#include "wire/framing.hpp"
#include "wire/peer_text.hpp"

namespace fix {

LPSession::LPSession() = default;
LPSession::~LPSession() = default;

SessionRuntime::SessionRuntime(const std::string& storeDir, const std::string& id,
                               std::shared_ptr<FileSystem> fs)
    : fileSystem(std::move(fs)),
      seqFile((std::filesystem::path(storeDir) / (id + ".seqnums")).string(), fileSystem),
      journalPath((std::filesystem::path(storeDir) / (id + ".msgs")).string()) {}

std::string formatRFC3339(WallTime t) {
  if (t == WallTime{}) return "0001-01-01T00:00:00Z";
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs =
      static_cast<std::time_t>(ns >= 0 ? ns / 1000000000 : (ns - 999999999) / 1000000000);
  int64_t frac = ns - static_cast<int64_t>(secs) * 1000000000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string digits = fmt::format("{:09d}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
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

Engine::Engine(EnvLookup env, Timings t) : timings(t) {
  GatewayConfig config = loadConfig(env);
  const std::string& storeDir = config.storeDir;
  // A store that cannot be made is not fatal: saves then fail and the numbers go on in
  // memory. But they would start again at 1 after a restart, so it is said at once.
  if (std::optional<std::string> problem = makeStoreDirectory(*localFileSystem(), storeDir))
    logf("[FIX] Cannot create store directory {}: {}; sequence numbers are kept in memory only",
         storeDir, *problem);
  for (SessionConfig& c : config.sessions) {
    auto s = std::make_unique<LPSession>();
    static_cast<SessionConfig&>(*s) = std::move(c);
    s->storeDir = storeDir;
    s->runtime = std::make_unique<SessionRuntime>(storeDir, s->ID);
    sessions.emplace(s->ID, std::move(s));
  }
  for (auto& [id, s] : sessions) loadSequenceNumbers(*s);
}

Engine::~Engine() {
  // Wake every task: blocked queue puts and timers through the stop token, blocked reads by
  // closing the connections. Then join them while the table and queues still exist.
  shutdown_.request_stop();
  {
    std::shared_lock lock(mu);
    for (auto& [id, s] : sessions)
      if (s->runtime->conn) s->runtime->conn->close();
  }
  tasks.stopAndJoin();
}

LPSession* Engine::find(const std::string& id) const {
  auto it = sessions.find(id);
  return it == sessions.end() ? nullptr : it->second.get();
}

std::map<std::string, SessionInfo> Engine::detailedStatus() const {
  std::map<std::string, SessionInfo> out;
  std::shared_lock lock(mu);
  for (const auto& [id, s] : sessions) {
    SessionInfo info;
    info.ID = s->ID;
    info.Name = s->Name;
    info.Status = s->Status;
    info.OutSeqNum = s->OutSeqNum.load();
    info.InSeqNum = s->InSeqNum.load();
    info.LastHeartbeat = s->LastHeartbeat;
    info.Host = s->Host;
    info.Port = s->Port;
    info.SenderCompID = s->SenderCompID;
    info.TargetCompID = s->TargetCompID;
    info.TradingAccount = s->TradingAccount;
    out.emplace(id, std::move(info));
  }
  return out;
}

void TaskGroup::reapFinishedLocked() {
  std::erase_if(threads_, [](Task& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
}

Error TaskGroup::spawn(Body body) {
  std::lock_guard lock(mu_);
  if (stopping_) return Error::make(ErrorCode::kClosed, "the gateway is shutting down");
  reapFinishedLocked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  Body task = [body = std::move(body), done](std::stop_token st) {
    body(st);
    done->store(true);
  };
  try {
    std::jthread thread = starter_ ? starter_(std::move(task)) : std::jthread(std::move(task));
    threads_.push_back(Task{std::move(thread), std::move(done)});
  } catch (const std::system_error& e) {
    return Error::format(ErrorCode::kIO, "cannot start a thread: {}", e.what());
  }
  return {};
}

void TaskGroup::setStarter(Starter starter) {
  std::lock_guard lock(mu_);
  starter_ = std::move(starter);
}

void TaskGroup::stopAndJoin() {
  std::vector<Task> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    all.swap(threads_);
  }
  for (auto& t : all) t.thread.request_stop();
  for (auto& t : all)
    if (t.thread.joinable()) t.thread.join();
}

// ----- FIXGateway

FIXGateway::FIXGateway(EnvLookup env, Timings timings)
    : engine_(std::make_unique<Engine>(std::move(env), timings)) {}
FIXGateway::~FIXGateway() = default;

Error FIXGateway::Connect(const std::string& id) {
  return engine_->Connect(id);
}
Error FIXGateway::Disconnect(const std::string& id) {
  return engine_->Disconnect(id);
}
std::map<std::string, SessionInfo> FIXGateway::GetDetailedStatus() const {
  return engine_->detailedStatus();
}
Result<std::string> FIXGateway::SubscribeMarketData(const std::string& id,
                                                    const std::string& symbol) {
  return engine_->SubscribeMarketData(id, symbol);
}
BoundedQueue<MarketData>& FIXGateway::GetMarketData() {
  return engine_->marketData;
}
BoundedQueue<MarketDataReject>& FIXGateway::GetMarketDataRejects() {
  return engine_->mdRejects;
}
BoundedQueue<ExecutionReport>& FIXGateway::GetExecutionReports() {
  return engine_->execReports;
}
BoundedQueue<Position>& FIXGateway::GetPositions() {
  return engine_->positions;
}
BoundedQueue<TradeCapture>& FIXGateway::GetTrades() {
  return engine_->trades;
}
BoundedQueue<OrderStatus>& FIXGateway::GetOrderStatuses() {
  return engine_->orderStatuses;
}
const LPSession* FIXGateway::Session(const std::string& id) const {
  return engine_->find(id);
}

std::unique_ptr<FIXGateway> NewFIXGateway(EnvLookup env, Timings timings) {
  return std::make_unique<FIXGateway>(std::move(env), timings);
}

}  // namespace fix
