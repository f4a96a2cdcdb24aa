// A session's life from the outside: construction from its configuration, the status snapshot,
// Connect, Disconnect and SubscribeMarketData. The tasks these start live in the files beside.
#include "session/session.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "wire/field_text.hpp"
#include "wire/framing.hpp"
#include "wire/message.hpp"
#include "wire/peer_text.hpp"

namespace fix {

namespace {

std::string storePath(const std::string& storeDir, const std::string& file) {
  return (std::filesystem::path(storeDir) / file).string();
}

bool isDirectory(FileSystem& fs, const std::string& path) {
  struct stat st {};
  return fs.stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

std::string marketDataRequestFields(std::string_view mdReqID, std::string_view symbol) {
  std::string f;
  f.reserve(80 + mdReqID.size() + symbol.size());
  f.append("262=").append(mdReqID).push_back(SOH);
  // Snapshot plus updates, full book, full refresh, for the bid and offer sides of one symbol.
  f.append(
      "263=1\x01"
      "264=0\x01"
      "265=0\x01"
      "267=2\x01"
      "269=0\x01"
      "269=1\x01"
      "146=1\x01");
  f.append("55=").append(symbol).push_back(SOH);
  return f;
}

}  // namespace

// ----- TaskGroup

void TaskGroup::reapFinishedLocked() {
  std::erase_if(threads_, [](Task& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
}

Error TaskGroup::spawn(Body body) {
  LockGuard lock(mu_);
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

void TaskGroup::stopAndJoin() {
  std::vector<Task> all;
  {
    LockGuard lock(mu_);
    stopping_ = true;
    all.swap(threads_);
  }
  for (auto& t : all) t.thread.request_stop();
  for (auto& t : all)
    if (t.thread.joinable()) t.thread.join();
}

// ----- Session

Session::Session(SessionConfig config, std::string storeDir, Timings timings,
                 SessionEnvironment env, EventSink& sink, MarketDataRunSink* marketDataRuns)
    : config_(std::move(config)),
      timings_(timings),
      env_(std::move(env)),
      guard_(env_.outboundGuards ? env_.outboundGuards(config_.ID) : nullptr),
      sink_(sink),
      marketDataRuns_(marketDataRuns),
      memoryOnly_(!isDirectory(*env_.files, storeDir)),
      seqFile_(storePath(storeDir, config_.ID + ".seqnums"), env_.files),
      sendSaveLook_(RemovedFileLook::eachSave(timings_.removedFileLook)),
      journal_(storePath(storeDir, config_.ID + ".msgs"), env_.files),
      gaps_(storePath(storeDir, config_.ID + ".gaps"), env_.files),
      resetWindow_(storePath(storeDir, config_.ID + ".window"), env_.files),
      random_(env_.random ? env_.random : defaultRandom()),
      orders_(config_.ID),
      requestIDs_(config_.ID, storePath(storeDir, config_.ID + ".reqids"), env_.files),
      tasks_(env_.startThread) {
  loadSequenceNumbers();
  if (guard_)
    guard_->attach([this] {
      if (StreamPtr conn = connection()) conn->close();
    });
  // The ClOrdIDs sent before this run stay used: a caller that repeats one after a restart is
  // refused as it would be within the run.
  forEachJournaled([&](int64_t, std::string_view msgType, std::string_view msg) {
    if (msgType != "D" && msgType != "F" && msgType != "G") return;
    const std::string_view clOrdID = MessageView(msg).field("11");
    if (!clOrdID.empty()) requestIDs_.rememberSent(clOrdID);
  });
  if (supervised() && config_.Supervision.Schedule) {
    Result<ScheduleCalendar> calendar = ScheduleCalendar::make(*config_.Supervision.Schedule);
    if (calendar.err) {
      scheduleError_ = Error::wrap(calendar.err, "invalid trading schedule: {}", calendar.err);
    } else {
      calendar_.emplace(std::move(calendar.value).get());
    }
  }
}

Session::~Session() {
  if (guard_) guard_->attach({});
  // Wake every task: blocked queue puts and timers through the stop token, blocked reads by
  // closing the connection. Then join them while the session still exists.
  shutdown_.request_stop();
  // A supervised session is ended as Disconnect ends it, with a Logout: a desk's program that
  // shuts down leaves the counterparty knowing the session is over, not waiting to time out.
  if (supervised()) {
    bool active = false;
    {
      ReaderLock lock(mu_);
      active = !std::holds_alternative<Disconnected>(state_);
    }
    if (active) disconnect();
  }
  if (StreamPtr conn = connection()) conn->close();
  tasks_.stopAndJoin();
}

StreamPtr Session::connection() const {
  ReaderLock lock(mu_);
  return connectionOf(state_);
}

bool Session::loggedInOn(const StreamPtr& conn) const {
  ReaderLock lock(mu_);
  return conn != nullptr && loggedInStream(state_) == conn;
}

SessionInfo Session::info() const {
  SessionInfo info;
  info.ID = config_.ID;
  info.Name = config_.Name;
  {
    ReaderLock lock(mu_);
    info.Status = statusText(state_);
    info.LastHeartbeat = lastHeartbeat_;
  }
  info.OutSeqNum = outSeqNum_.load();
  info.InSeqNum = inSeqNum_.load();
  info.Host = config_.Host;
  info.Port = config_.Port;
  info.SenderCompID = config_.SenderCompID;
  info.TargetCompID = config_.TargetCompID;
  info.TradingAccount = config_.TradingAccount;
  {
    ReaderLock lock(mu_);
    // Often the counterparty's words (a Logout's text): valid UTF-8, control bytes shown.
    info.LastError = escapePeerText(lastError_, InvalidUtf8::kReplace);
    if (supervised()) info.Supervision = SessionInfo::SupervisionState{reconnects_, info.LastError};
  }
  return info;
}

Error Session::connect() {
  const std::stop_source run;
  const std::stop_token attempt = run.get_token();
  {
    WriterLock lock(mu_);
    if (!std::holds_alternative<Disconnected>(state_) && !betweenAttempts(state_))
      return Error::format(ErrorCode::kState, "session already {}", statusText(state_));
    if (betweenAttempts(state_))
      return Error::make(ErrorCode::kState, "session already supervised: waiting to reconnect");
    if (scheduleError_)
      return Error::wrap(scheduleError_, "cannot connect {}: {}", config_.ID, scheduleError_);
    // Numbers that could not be read back would start again at 1 and be used a second time; a
    // session that resets them at every logon starts at 1 anyway.
    if (loadError_ && !config_.ResetSeqNumFlag)
      return Error::wrap(loadError_, "cannot connect {}: {}", config_.ID, loadError_);
    // Supervised, the supervision task makes every attempt, the first one included, and says
    // each.
    if (!supervised()) logConnecting();
    apply(events::Connect{.supervised = supervised(), .attempt = run});
  }
  const Error e =
      supervised()
          ? tasks_.spawn([this, attempt](std::stop_token st) { supervise(attempt, st); })
          : tasks_.spawn([this, attempt](std::stop_token st) { connectAndRead(attempt, st); });
  if (e) {
    logf("[FIX] Failed to connect to {}: {}", config_.Name, e);
    WriterLock lock(mu_);
    apply(events::Stopped{});
    return Error::wrap(e, "cannot connect {}: {}", config_.ID, e);
  }
  return {};
}

void Session::disconnect() {
  {
    // Calls off an attempt under way and ends supervision, also during a delay.
    WriterLock lock(mu_);
    apply(events::Stopped{});
  }
  disconnectSession(nullptr, /*awaitAnswer=*/true);
}

Result<std::string> Session::subscribeMarketData(const std::string& symbol) {
  StreamPtr conn;
  {
    ReaderLock lock(mu_);
    conn = loggedInStream(state_);
    if (!conn)
      return Error::format(ErrorCode::kState, "session not logged in: {}", statusText(state_));
  }
  if (!conn) return Error::make(ErrorCode::kClosed, "connection not available");
  // An SOH inside the symbol would end field 55 early and smuggle its remainder into the
  // message as fields of its own.
  if (symbol.find(SOH) != std::string::npos)
    return Error::make(ErrorCode::kConfiguration,
                       "invalid symbol: contains the SOH field separator");
  // The checks of the order calls' texts: any other control byte (a line feed splits the
  // journal's line of the request) and a length no counterparty takes. An empty symbol is
  // sent as it is, as an empty 55.
  if (Error e = checkFieldText("symbol", symbol, false)) return e;

  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(env_.clock->now().time_since_epoch())
          .count();
  std::string mdReqID = fmt::format("MD_{}_{}", symbol, nanos);

  Outgoing request;
  request.msgType = "V";
  request.ownFields = marketDataRequestFields(mdReqID, symbol);
  // Recorded in the same hold of the state lock that takes the number, before the write, so
  // a reject that races the write still finds the entry to remove.
  request.underLock = [this, &mdReqID, &symbol]()
                          GW_REQUIRES(mu_) { mdSubscriptions_[mdReqID] = symbol; };
  SendOutcome out = send(conn, std::move(request));
  if (out.err) return Error::wrap(out.err, "failed to send market data request: {}", out.err);

  logf("[FIX] Sent MarketDataRequest to {}: MDReqID={}, Symbol={}, SeqNum={}", config_.Name,
       mdReqID, symbol, out.seqNum);
  return mdReqID;
}

}  // namespace fix
