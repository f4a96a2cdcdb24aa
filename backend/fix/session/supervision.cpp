// Supervision, on the session's owner thread: a session that is lost (a read error, the
// counterparty's Logout, a failed heartbeat, silence) or cannot connect is tried again after a
// delay that doubles from the first interval to the cap, with jitter so that many gateways do not
// return at once; its market data subscriptions are sent again after each new logon; a trading-day
// schedule keeps it logged out between windows.
#include <algorithm>
#include <mutex>
#include <set>

#include "session/session.hpp"

namespace fix {

std::string describeDelay(std::chrono::milliseconds d) {
  if (d < std::chrono::seconds(1)) return fmt::format("{}ms", d.count());
  return fmt::format("{:.1f}s", static_cast<double>(d.count()) / 1000.0);
}

bool Session::sleepUntil(Deadline deadline, std::stop_token a, std::stop_token b) const {
  std::stop_source wake;
  std::stop_callback onA(a, [&] { wake.request_stop(); });
  std::stop_callback onB(b, [&] { wake.request_stop(); });
  return env_.timers->waitUntil(deadline, wake.get_token()) && !wake.stop_requested();
}

bool Session::sleepUntilWallTime(WallTime t, std::stop_token stop) const {
  for (;;) {
    const auto left = t - env_.clock->now();
    if (left <= WallClock::duration::zero()) return true;
    const auto slice = std::min<std::chrono::nanoseconds>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(left), timings_.scheduleCheck);
    if (!sleepUntil(env_.timers->now() + slice, stop, shutdown_.get_token())) return false;
  }
}

std::chrono::milliseconds Session::reconnectDelay(int failures) {
  const SupervisionConfig& s = config_.Supervision;
  const auto first = std::max(s.ReconnectInterval, std::chrono::milliseconds(1));
  const auto cap = std::max(s.MaxReconnectInterval, first);
  auto base = first;
  for (int i = 0; i < failures && base < cap; ++i) base *= 2;
  base = std::min(base, cap);
  // Up to a quarter less than the doubled delay, never more: the cap stays a cap.
  const double jitter = std::clamp(random_(), 0.0, 1.0) * 0.25;
  return std::chrono::milliseconds(
      static_cast<int64_t>(static_cast<double>(base.count()) * (1.0 - jitter)));
}

std::optional<WallTime> Session::lastResetWindow() const {
  Result<std::optional<WallTime>> start = resetWindow_.load();
  // Taken for none: the numbers are reset once more, which loses nothing (see below).
  if (start.err) {
    logf("[FIX] Cannot read the trading window start for {} in {}", config_.Name, start.err);
    return std::nullopt;
  }
  return *start.value;
}

void Session::saveResetWindow(WallTime start) {
  // Without the file a restart within this window resets the numbers once more, with 141=Y on
  // both sides: nothing is lost but the chance to resend this window's messages.
  if (Error e = resetWindow_.save(start))
    logf("[FIX] Cannot save the trading window start for {} in {}", config_.Name, e);
}

Session::Renewals Session::takeSubscriptions() {
  Renewals old;
  WriterLock lock(mu_);
  std::set<std::string> seen;
  for (const auto& [id, symbol] : mdSubscriptions_)
    if (seen.insert(symbol).second) old.emplace_back(id, symbol);
  mdSubscriptions_.clear();
  return old;
}

void Session::renewSubscriptions(const Renewals& renewals) {
  for (const auto& [id, symbol] : renewals) {
    Result<std::string> renewed = subscribeMarketData(symbol);
    if (!renewed.err) continue;
    // Kept for the next logon: the connection has gone again already.
    logf("[FIX] Cannot renew the market data subscription of {} to {}: {}", config_.Name, symbol,
         renewed.err);
    WriterLock lock(mu_);
    mdSubscriptions_.emplace(id, symbol);
  }
}

void Session::supervise(std::stop_token stop, std::stop_token task) {
  // Supervision that ends for any reason but a Disconnect (which clears the mark itself) must
  // not leave the session refusing the next Connect.
  struct Unmark {
    Session& session;
    std::stop_token stop;
    ~Unmark() {
      WriterLock lock(session.mu_);
      if (!stop.stop_requested()) session.apply(events::Stopped{});
    }
  } unmark{*this, stop};
  const SupervisionConfig& settings = config_.Supervision;
  int failures = 0;  // losses and failed attempts since the session last stayed up
  bool firstLogon = true;
  while (!stop.stop_requested() && !shutdown_.stop_requested() && !task.stop_requested()) {
    std::optional<ScheduleWindow> window;
    if (calendar_) {
      const WallTime now = env_.clock->now();
      window = calendar_->windowAt(now);
      if (!window) {
        const ScheduleWindow next = calendar_->nextWindow(now);
        logf("[FIX] {} is outside its trading window; the next one opens at {}", config_.Name,
             formatRFC3339(next.start));
        {
          WriterLock lock(mu_);
          apply(events::ScheduleClosed{.opens = next.start});
        }
        if (!sleepUntilWallTime(next.start, stop)) return;
        failures = 0;
        continue;
      }
    }
    const bool resetNumbers = window && settings.Schedule->ResetSeqNums &&
                              lastResetWindow() != std::optional<WallTime>(window->start);

    {
      WriterLock lock(mu_);
      if (stop.stop_requested() || !betweenAttempts(state_)) return;
      apply(events::Attempt{});
    }
    logConnecting();
    AttemptOutcome outcome = connectAttempt(stop, resetNumbers, !firstLogon);
    if (outcome.result == Attempt::kCancelled) return;

    std::string failure;
    if (outcome.result == Attempt::kLoggedOn) {
      if (resetNumbers) saveResetWindow(window->start);
      if (!firstLogon) {
        logf("[FIX] Reconnected to {} (attempt {})", config_.Name, failures);
        renewSubscriptions(outcome.renewals);
      }
      firstLogon = false;
      const Deadline loggedInAt = env_.timers->now();

      // Logged in until the connection ends (a Disconnect closes it) or the window closes.
      std::optional<WallTime> windowEnd;
      if (window) windowEnd = window->end;
      if (readMessages(outcome.conn, std::move(outcome.carried), task, windowEnd)) {
        failures = 0;
        continue;
      }
      if (stop.stop_requested() || shutdown_.stop_requested()) return;
      if (env_.timers->now() - loggedInAt >= settings.StableAfter) failures = 0;
      ReaderLock lock(mu_);
      const auto* waiting = std::get_if<WaitingToReconnect>(&state_);
      failure = waiting == nullptr || waiting->lossReason.empty() ? "connection lost"
                                                                  : waiting->lossReason;
    } else {
      failure = outcome.err.message();
    }

    // A refused logon waits the longest delay: the same credentials will not do better soon.
    const auto delay = outcome.result == Attempt::kRefused
                           ? std::max(settings.MaxReconnectInterval, settings.ReconnectInterval)
                           : reconnectDelay(failures);
    ++failures;
    {
      WriterLock lock(mu_);
      if (stop.stop_requested()) return;
      ++reconnects_;
      lastError_ = failure;
      apply(events::ReconnectDelay{.until = env_.timers->now() + delay});
    }
    logf("[FIX] {}: {}; reconnecting in {} (attempt {})", config_.Name, failure,
         describeDelay(delay), failures);
    if (!sleepUntil(env_.timers->now() + delay, stop, shutdown_.get_token())) return;
  }
}

}  // namespace fix
