// The moves between a session's states: one function per event, each saying what it makes of
// the states it concerns and leaving the others as they are.
#include "session/states.hpp"

#include <utility>

#include "fixgw/session_info.hpp"

namespace fix {

namespace {

// Inherits the call operator of each lambda, so std::visit picks a branch by overload resolution:
// a branch naming the state's exact type wins over a `const auto&` one.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The event concerns the state's connection: `on` is it, or says none.
bool concerns(const SessionState& state, const StreamPtr& on) {
  // A state without a connection is concerned by nothing, not even by an event whose `on` is null.
  const Link* link = linkOf(state);
  return link != nullptr && (on == nullptr || on == link->stream);
}

SessionState on(const SessionState& s, const events::Connect& e) {
  // A second Connect changes nothing, so the attempt already running keeps its own stop source.
  if (!std::holds_alternative<Disconnected>(s)) return s;
  // Supervised, the session starts between attempts, which is where `supervise` expects it before
  // it applies its first Attempt.
  if (e.supervised) return WaitingToReconnect{.attempt = e.attempt, .lossReason = {}, .until = {}};
  return Connecting{e.attempt};
}

SessionState on(const SessionState& s, const events::Attempt&) {
  // The copied stop source shares its stop state with the old one, so a stop requested through
  // either reaches the dial. The previous loss reason is dropped here.
  if (betweenAttempts(s)) return Connecting{*attemptOf(s)};
  return s;
}

SessionState on(const SessionState& s, const events::Dialed& e) {
  if (!std::holds_alternative<Connecting>(s)) return s;
  // `ended = {}` makes a fresh stop state for each connection; the attempt's is carried over.
  return AwaitingLogon{.attempt = *attemptOf(s), .link = Link{.stream = e.stream, .ended = {}}};
}

SessionState on(const SessionState& s, const events::LoggedOn& e) {
  const auto* awaiting = std::get_if<AwaitingLogon>(&s);
  if (awaiting == nullptr || !concerns(s, e.on)) return s;
  // The copied link keeps the same `ended` state, so tokens taken from it before the logon still
  // work.
  return InSession{.attempt = awaiting->attempt, .link = awaiting->link};
}

// The logout a state of a connection goes into: the one under way, or a new one of its
// connection.
LoggingOut loggingOutFrom(const SessionState& s) {
  // Starting from the logout under way keeps its flags, its reason and the `answered` source that
  // a disconnect may be waiting on.
  if (const auto* already = std::get_if<LoggingOut>(&s)) return *already;
  LoggingOut out;
  // Both dereferences need a state that holds a connection; callers check `concerns` first.
  out.attempt = *attemptOf(s);
  out.link = *linkOf(s);
  out.loggedIn = std::holds_alternative<InSession>(s);
  return out;
}

SessionState on(const SessionState& s, const events::Ending& e) {
  if (!concerns(s, e.on)) return s;
  LoggingOut out = loggingOutFrom(s);
  // An Ending without a reason keeps an earlier one: after a task's "read error", a Disconnect
  // leaves "read error" in place. One with a reason replaces both texts, the logout text even by
  // an empty one.
  if (e.reason) {
    out.lossReason = *e.reason;
    out.logoutText = e.logoutText;
  }
  return out;
}

// What a logout under way notes of its connection (our Logout written, the reader ended): only
// LoggingOut of that connection has it to note.
SessionState noteOnLogout(const SessionState& s, const StreamPtr& on, bool LoggingOut::*fact) {
  const auto* out = std::get_if<LoggingOut>(&s);
  if (out == nullptr || !concerns(s, on)) return s;
  LoggingOut noted = *out;
  noted.*fact = true;
  return noted;
}

SessionState on(const SessionState& s, const events::LogoutSent& e) {
  return noteOnLogout(s, e.on, &LoggingOut::logoutSent);
}

SessionState on(const SessionState& s, const events::PeerLoggedOut& e) {
  // Before our logon is answered this changes nothing; from InSession it starts a LoggingOut with
  // an empty loss reason.
  if (!concerns(s, e.on) || std::holds_alternative<AwaitingLogon>(s)) return s;
  LoggingOut out = loggingOutFrom(s);
  out.peerLoggedOut = true;
  return out;
}

SessionState on(const SessionState& s, const events::ReaderEnded& e) {
  return noteOnLogout(s, e.on, &LoggingOut::readerEnded);
}

SessionState on(const SessionState& s, const events::Closed& e) {
  // Without a connection: the attempt failed while dialling.
  if (e.on == nullptr ? !std::holds_alternative<Connecting>(s) : !concerns(s, e.on)) return s;
  std::string reason;
  // Only LoggingOut has a reason to hand on. Closed straight from InSession leaves it empty, and
  // `supervise` then reports "connection lost".
  if (const auto* out = std::get_if<LoggingOut>(&s)) reason = out->lossReason;
  // The check above lets through only Connecting or a state with a connection, so there is an
  // attempt to dereference.
  if (e.reconnect)
    return WaitingToReconnect{
        .attempt = *attemptOf(s), .lossReason = std::move(reason), .until = {}};
  return Disconnected{.lossReason = std::move(reason)};
}

SessionState on(const SessionState& s, const events::ReconnectDelay& e) {
  const auto* waiting = std::get_if<WaitingToReconnect>(&s);
  if (waiting == nullptr) return s;
  return WaitingToReconnect{
      .attempt = waiting->attempt, .lossReason = waiting->lossReason, .until = e.until};
}

SessionState on(const SessionState& s, const events::ScheduleClosed& e) {
  // Applied again while already outside the schedule, this just updates the opening time.
  if (!betweenAttempts(s)) return s;
  return OutsideSchedule{.attempt = *attemptOf(s), .opens = e.opens};
}

SessionState on(const SessionState& s, const events::Stopped&) {
  // A state with a connection stays as it is and leaves through Closed, though `moveTo` stops its
  // attempt all the same.
  if (std::holds_alternative<Connecting>(s) || betweenAttempts(s)) return Disconnected{};
  return s;
}

}  // namespace

SessionState next(const SessionState& state, const SessionEvent& event) {
  // Overload resolution picks the `on` for the event's type, so an event added to the variant
  // without one does not compile.
  return std::visit([&](const auto& e) { return on(state, e); }, event);
}

void moveTo(SessionState& state, const SessionEvent& event) {
  SessionState after = next(state, event);
  // Looked up in the old state, since after Stopped the new one may be Disconnected, which has no
  // attempt.
  if (const std::stop_source* attempt = attemptOf(state);
      attempt != nullptr && std::holds_alternative<events::Stopped>(event)) {
    // `attemptOf` gives a const pointer and request_stop is not const; the copy shares the stop
    // state, so stopping it stops them all. Callbacks registered on it run here, before `state`
    // changes.
    std::stop_source stop = *attempt;
    stop.request_stop();
  }
  const Link* before = linkOf(state);
  const Link* now = linkOf(after);
  // Compared by stream, so going from AwaitingLogon to InSession to LoggingOut on one connection
  // does not end it.
  if (before != nullptr && (now == nullptr || now->stream != before->stream)) {
    std::stop_source ended = before->ended;
    ended.request_stop();
  }
  // Later events may pass here again with the flags still set; a repeated request_stop has no
  // effect.
  if (auto* out = std::get_if<LoggingOut>(&after); out && (out->peerLoggedOut || out->readerEnded))
    out->answered.request_stop();
  // Assigned last, because `before` and `attempt` point into the old state.
  state = std::move(after);
}

std::string_view statusText(const SessionState& state) {
  return std::visit(Overloaded{
                        [](const Connecting&) { return kConnecting; },
                        [](const AwaitingLogon&) { return kConnected; },
                        [](const InSession&) { return kLoggedIn; },
                        [](const LoggingOut& s) { return s.loggedIn ? kLoggedIn : kConnected; },
                        [](const auto&) { return kDisconnected; },
                    },
                    state);
}

// The pointer leads into `state` itself and dangles once that is assigned another state.
const Link* linkOf(const SessionState& state) {
  return std::visit(Overloaded{
                        [](const AwaitingLogon& s) { return &s.link; },
                        [](const InSession& s) { return &s.link; },
                        [](const LoggingOut& s) { return &s.link; },
                        [](const auto&) -> const Link* { return nullptr; },
                    },
                    state);
}

const std::stop_source* attemptOf(const SessionState& state) {
  // The generic branch requires an `attempt` member of every state but Disconnected.
  return std::visit(Overloaded{
                        [](const Disconnected&) -> const std::stop_source* { return nullptr; },
                        [](const auto& s) -> const std::stop_source* { return &s.attempt; },
                    },
                    state);
}

StreamPtr connectionOf(const SessionState& state) {
  const Link* link = linkOf(state);
  return link ? link->stream : nullptr;
}

StreamPtr loggedInStream(const SessionState& state) {
  // Going by the status text, a LoggingOut counts only when it was entered from InSession.
  return statusText(state) == kLoggedIn ? connectionOf(state) : nullptr;
}

// Both states carry an attempt, so callers may dereference `attemptOf` once this is true.
bool betweenAttempts(const SessionState& state) {
  return std::holds_alternative<WaitingToReconnect>(state) ||
         std::holds_alternative<OutsideSchedule>(state);
}

}  // namespace fix
