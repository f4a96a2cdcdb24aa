// The states of a session, each a type with what only it has, and the one function that moves a
// session from one to the next: the owner thread and the API's calls say what happened (an
// event), `next` says where that leaves the session. The status text and what the status
// snapshot shows of the connection are read off the state.
//
// | State              | Status text              | Carries                                   |
// |--------------------|--------------------------|-------------------------------------------|
// | Disconnected       | DISCONNECTED             | why the last connection ended             |
// | Connecting         | CONNECTING               | the attempt (as every state below): the   |
// |                    |                          | dial is under way                         |
// | AwaitingLogon      | CONNECTED                | the connection; our Logon is out          |
// | InSession          | LOGGED_IN                | the connection                            |
// | LoggingOut         | as the state it left     | the connection, why it ends, our Logout's |
// |                    | (CONNECTED or LOGGED_IN) | text and whether it is out, whether the   |
// |                    |                          | counterparty's Logout came, reader ended  |
// | WaitingToReconnect | DISCONNECTED             | supervised: why the last one ended, when  |
// |                    |                          | the next attempt is due                   |
// | OutsideSchedule    | DISCONNECTED             | supervised: when the trading window opens |
//
// Every state but Disconnected carries the attempt its Connect began. An event that names a
// connection the state does not hold (a task of an old connection) leaves the state as it is.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "fixgw/records.hpp"
#include "transport/stream.hpp"

namespace fix {

// A connection of the session: the stream, and a stop source stopped when it is torn down, so
// that what works for it (an answer to a ResendRequest, a wait for a Logout's answer) ends at
// once.
struct Link {
  StreamPtr stream;
  std::stop_source ended;
};

// Every state but Disconnected belongs to the attempt a Connect began: its stop source,
// stopped by Disconnect, calls off a dial under way and ends supervision.
struct Disconnected {
  std::string lossReason;  // empty: none said
};
struct Connecting {
  std::stop_source attempt;
};
struct AwaitingLogon {
  std::stop_source attempt;
  Link link;
};
struct InSession {
  std::stop_source attempt;
  Link link;
};
struct LoggingOut {
  std::stop_source attempt;
  Link link;
  bool loggedIn = false;  // it was InSession: the status stays LOGGED_IN until the close
  std::string lossReason;
  std::string logoutText;   // our Logout's Text (58), when one was given
  bool logoutSent = false;  // our Logout has been sent, or is being sent
  bool peerLoggedOut = false;
  bool readerEnded = false;
  // Stopped when the counterparty's Logout comes or the reader ends: a disconnect waiting for
  // the answer to its Logout goes on.
  std::stop_source answered;
};
struct WaitingToReconnect {
  std::stop_source attempt;
  std::string lossReason;
  std::optional<Deadline> until;  // none: the attempt is made at once
};
struct OutsideSchedule {
  std::stop_source attempt;
  WallTime opens;
};

using SessionState = std::variant<Disconnected, Connecting, AwaitingLogon, InSession, LoggingOut,
                                  WaitingToReconnect, OutsideSchedule>;

// What happens to a session. `on`, where an event has one, is the connection it concerns; a
// null `on` concerns whichever the session holds.
namespace events {
// Connect on a session that is Disconnected: the attempt starts at once, or, when supervised,
// the supervisor makes it.
struct Connect {
  bool supervised = false;
  std::stop_source attempt;
};
// The supervisor makes an attempt.
struct Attempt {};
struct Dialed {
  StreamPtr stream;
};
struct LoggedOn {
  StreamPtr on;
};
// The connection is to end: Disconnect (no reason), or a task of the connection that says why.
struct Ending {
  StreamPtr on;
  std::optional<std::string> reason;
  std::string logoutText;
};
struct LogoutSent {
  StreamPtr on;
};
struct PeerLoggedOut {
  StreamPtr on;
};
struct ReaderEnded {
  StreamPtr on;
};
// The connection is closed, or the attempt failed before it had one; `reconnect`: the
// supervisor goes on.
struct Closed {
  StreamPtr on;
  bool reconnect = false;
};
struct ReconnectDelay {
  Deadline until;
};
struct ScheduleClosed {
  WallTime opens;
};
// Disconnect, or the supervision's end: the attempt is called off, and a state without a
// connection ends.
struct Stopped {};
}  // namespace events

using SessionEvent =
    std::variant<events::Connect, events::Attempt, events::Dialed, events::LoggedOn, events::Ending,
                 events::LogoutSent, events::PeerLoggedOut, events::ReaderEnded, events::Closed,
                 events::ReconnectDelay, events::ScheduleClosed, events::Stopped>;

SessionState next(const SessionState& state, const SessionEvent& event);
// `next`, carried out: Stopped calls off the attempt (a dial under way, supervision), a
// connection the session no longer holds is marked ended, and a
// disconnect waiting for the answer to its Logout is woken once the answer (or the reader's
// end) is noted.
void moveTo(SessionState& state, const SessionEvent& event);

// DISCONNECTED, CONNECTING, CONNECTED, LOGGED_IN.
std::string_view statusText(const SessionState& state);
// The connection the state holds, if any.
const Link* linkOf(const SessionState& state);
// The attempt the state belongs to; none when Disconnected.
const std::stop_source* attemptOf(const SessionState& state);
StreamPtr connectionOf(const SessionState& state);
// The connection of a session whose status is LOGGED_IN (logging out included), else null.
StreamPtr loggedInStream(const SessionState& state);
// A supervisor is at work between attempts.
bool betweenAttempts(const SessionState& state);

}  // namespace fix
