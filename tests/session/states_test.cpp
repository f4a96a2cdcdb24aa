// The session's states stepped by hand: each path a table of events with the state each leaves,
// the deadlines of the reconnect ladder and the schedule read off a manual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fake_stream.hpp"
#include "manual_clock.hpp"
#include "session/states.hpp"

namespace fix {
namespace {

using namespace std::chrono_literals;
using test::ManualClock;

// A state written out with what the paths care about: its type, its connection by name (`a`
// is the session's, `old` one it no longer holds), and the data it carries.
struct Names {
  StreamPtr a, old;
  // Two origins for two clocks: reconnect deadlines are measured from the timers' clock, schedule
  // openings from wall time.
  Deadline start;
  WallTime wallStart;
  // Connections are told apart by pointer, so the two must be distinct objects; a stream that is
  // neither prints as ?.
  std::string of(const StreamPtr& s) const { return s == a ? "a" : s == old ? "old" : "?"; }
};

// Turns a state into one line, so a step's expectation compares type, connection and carried data
// in a single string equality. Times appear as offsets from the start values in Names, which keeps
// the table free of absolute times.
std::string describe(const SessionState& state, const Names& n) {
  if (std::holds_alternative<Disconnected>(state))
    return fmt::format("Disconnected '{}'", std::get<Disconnected>(state).lossReason);
  if (std::holds_alternative<Connecting>(state)) return "Connecting";
  if (const auto* s = std::get_if<AwaitingLogon>(&state))
    return fmt::format("AwaitingLogon {}", n.of(s->link.stream));
  if (const auto* s = std::get_if<InSession>(&state))
    return fmt::format("InSession {}", n.of(s->link.stream));
  // Flags print in a fixed order and only when set, while the two quoted texts, loss reason then
  // Logout text, print even when empty. A fresh Disconnect of a logged-on session thus reads
  // LoggingOut a loggedIn '' ''.
  if (const auto* s = std::get_if<LoggingOut>(&state))
    return fmt::format("LoggingOut {}{}{}{}{} '{}' '{}'", n.of(s->link.stream),
                       s->loggedIn ? " loggedIn" : "", s->logoutSent ? " sent" : "",
                       s->peerLoggedOut ? " peerLoggedOut" : "",
                       s->readerEnded ? " readerEnded" : "", s->lossReason, s->logoutText);
  // An unset `until` prints as now. For a set one, dividing the distance from the start by 1ms
  // yields a whole count, such as +10ms.
  if (const auto* s = std::get_if<WaitingToReconnect>(&state))
    return s->until ? fmt::format("WaitingToReconnect '{}' +{}ms", s->lossReason,
                                  (*s->until - n.start) / 1ms)
                    : fmt::format("WaitingToReconnect '{}' now", s->lossReason);
  // OutsideSchedule is the remaining case, and std::get throws if the state is something else, so
  // a state type added later needs its own branch above.
  const auto& s = std::get<OutsideSchedule>(state);
  return fmt::format("OutsideSchedule +{}min", (s.opens - n.wallStart) / 1min);
}

// One row of a path: the event applied and both views of the state that must result, the full
// description and the shorter status text.
struct Step {
  // The manual clock moves this far before the event.
  std::chrono::milliseconds after;
  SessionEvent event;
  std::string state;
  std::string_view status;
};

struct Path {
  std::string name;
  std::vector<Step> steps;
};

class SessionStates : public ::testing::Test {
 protected:
  // The default member initialisers run before this body, so `clock` exists when the origins are
  // read, and they are read before a test moves it.
  SessionStates() {
    names.a = std::make_shared<test::FakeStream>();
    names.old = std::make_shared<test::FakeStream>();
    names.start = clock->timers()->now();
    names.wallStart = clock->now();
  }
  // Counts from the clock's reading at the call. In the ladder path in(30ms) is evaluated while
  // the table is built, so it means 30ms from the start although 10ms have passed by that step:
  // the row expects +30ms, not +40ms.
  Deadline in(std::chrono::milliseconds d) { return clock->timers()->now() + d; }
  WallTime wallIn(std::chrono::minutes d) { return clock->now() + d; }

  // Starts from a default-constructed state but does not rewind the clock: the ladder's 10ms and
  // 5ms are still on it when the schedule path runs. The expected offsets hold because both the
  // deadlines and the origins in Names were fixed before the walks. EXPECT lets the walk go on
  // after a mismatch, so one wrong step may be followed by others.
  void walk(const Path& path) {
    SessionState state;
    for (size_t i = 0; i < path.steps.size(); ++i) {
      const Step& step = path.steps[i];
      clock->advance(step.after);
      // moveTo changes the state in place, so a row tests the transition out of whatever the row
      // before it left.
      moveTo(state, step.event);
      EXPECT_EQ(describe(state, names), step.state) << path.name << ", step " << i + 1;
      // The status is coarser than the state: LoggingOut reports LOGGED_IN after a completed logon
      // and CONNECTED before one, and both WaitingToReconnect and OutsideSchedule report
      // DISCONNECTED.
      EXPECT_EQ(statusText(state), step.status) << path.name << ", step " << i + 1;
    }
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(WallTime{} + 1000h);
  Names names;
};

TEST_F(SessionStates, PathsThroughTheStates) {
  // Two conventions run through the rows. An event naming `old` leaves the state as it was, so a
  // late task of a lost connection cannot end the current one; Ending with a null stream stands
  // for Disconnect and applies to whichever connection is held. The flag on Closed says whether a
  // supervisor goes on: true leads to WaitingToReconnect with the reason kept, false to
  // Disconnected.
  const StreamPtr a = names.a, old = names.old;
  namespace ev = events;
  // The deadlines are taken as the table is built: the clock's moves in `after` add up to them.
  const std::vector<Path> paths = {
      {"logon, a task of an old connection, Disconnect awaiting the answer",
       {
           {0ms, ev::Connect{.supervised = false}, "Connecting", "CONNECTING"},
           {0ms, ev::Dialed{a}, "AwaitingLogon a", "CONNECTED"},
           {0ms, ev::LoggedOn{old}, "AwaitingLogon a", "CONNECTED"},
           {0ms, ev::LoggedOn{a}, "InSession a", "LOGGED_IN"},
           {0ms, ev::Ending{old, "read error", ""}, "InSession a", "LOGGED_IN"},
           {0ms, ev::Closed{old, false}, "InSession a", "LOGGED_IN"},
           {0ms, ev::Connect{.supervised = false}, "InSession a", "LOGGED_IN"},
           {0ms, ev::Ending{nullptr, {}, ""}, "LoggingOut a loggedIn '' ''", "LOGGED_IN"},
           {0ms, ev::LogoutSent{a}, "LoggingOut a loggedIn sent '' ''", "LOGGED_IN"},
           {0ms, ev::PeerLoggedOut{a}, "LoggingOut a loggedIn sent peerLoggedOut '' ''",
            "LOGGED_IN"},
           {0ms, ev::Closed{a, false}, "Disconnected ''", "DISCONNECTED"},
       }},
      {"a gap ends the session with a Logout saying why; the reader ends first",
       {
           {0ms, ev::Connect{.supervised = false}, "Connecting", "CONNECTING"},
           {0ms, ev::Dialed{a}, "AwaitingLogon a", "CONNECTED"},
           {0ms, ev::LoggedOn{a}, "InSession a", "LOGGED_IN"},
           // The reader of a session in session ends only with the session: nothing to note.
           {0ms, ev::ReaderEnded{a}, "InSession a", "LOGGED_IN"},
           {0ms, ev::Ending{a, "MsgSeqNum too low", "MsgSeqNum too low, expecting 7"},
            "LoggingOut a loggedIn 'MsgSeqNum too low' 'MsgSeqNum too low, expecting 7'",
            "LOGGED_IN"},
           // A Disconnect meanwhile keeps the reason the task gave.
           {0ms, ev::Ending{nullptr, {}, ""},
            "LoggingOut a loggedIn 'MsgSeqNum too low' 'MsgSeqNum too low, expecting 7'",
            "LOGGED_IN"},
           {0ms, ev::ReaderEnded{a},
            "LoggingOut a loggedIn readerEnded 'MsgSeqNum too low' 'MsgSeqNum too low, expecting "
            "7'",
            "LOGGED_IN"},
           {0ms, ev::Closed{a, false}, "Disconnected 'MsgSeqNum too low'", "DISCONNECTED"},
       }},
      {"the counterparty logs out first; the supervisor goes on",
       {
           {0ms, ev::Connect{.supervised = true}, "WaitingToReconnect '' now", "DISCONNECTED"},
           {0ms, ev::Attempt{}, "Connecting", "CONNECTING"},
           {0ms, ev::Dialed{a}, "AwaitingLogon a", "CONNECTED"},
           {0ms, ev::LoggedOn{a}, "InSession a", "LOGGED_IN"},
           {0ms, ev::PeerLoggedOut{a}, "LoggingOut a loggedIn peerLoggedOut '' ''", "LOGGED_IN"},
           {0ms, ev::Ending{a, "received Logout: bye", ""},
            "LoggingOut a loggedIn peerLoggedOut 'received Logout: bye' ''", "LOGGED_IN"},
           {0ms, ev::Closed{a, true}, "WaitingToReconnect 'received Logout: bye' now",
            "DISCONNECTED"},
       }},
      {"the reconnect ladder: a failed dial, a refused logon, then Disconnect",
       {
           {0ms, ev::Connect{.supervised = true}, "WaitingToReconnect '' now", "DISCONNECTED"},
           // A Connect while supervised changes nothing: the session refuses it.
           {0ms, ev::Connect{.supervised = true}, "WaitingToReconnect '' now", "DISCONNECTED"},
           {0ms, ev::Attempt{}, "Connecting", "CONNECTING"},
           {0ms, ev::Closed{nullptr, true}, "WaitingToReconnect '' now", "DISCONNECTED"},
           {0ms, ev::ReconnectDelay{in(10ms)}, "WaitingToReconnect '' +10ms", "DISCONNECTED"},
           {10ms, ev::Attempt{}, "Connecting", "CONNECTING"},
           {0ms, ev::Dialed{a}, "AwaitingLogon a", "CONNECTED"},
           {0ms, ev::Closed{a, true}, "WaitingToReconnect '' now", "DISCONNECTED"},
           {0ms, ev::ReconnectDelay{in(30ms)}, "WaitingToReconnect '' +30ms", "DISCONNECTED"},
           {5ms, ev::Stopped{}, "Disconnected ''", "DISCONNECTED"},
           // An attempt still under way when Disconnect came cannot bring the session back.
           {0ms, ev::Attempt{}, "Disconnected ''", "DISCONNECTED"},
           {0ms, ev::Dialed{a}, "Disconnected ''", "DISCONNECTED"},
       }},
      {"the schedule: outside the window, logged on at its opening, out at its end",
       {
           {0ms, ev::Connect{.supervised = true}, "WaitingToReconnect '' now", "DISCONNECTED"},
           {0ms, ev::ScheduleClosed{wallIn(90min)}, "OutsideSchedule +90min", "DISCONNECTED"},
           {0ms, ev::Attempt{}, "Connecting", "CONNECTING"},
           {0ms, ev::Dialed{a}, "AwaitingLogon a", "CONNECTED"},
           {0ms, ev::LoggedOn{a}, "InSession a", "LOGGED_IN"},
           // Only a supervisor between attempts looks at the schedule.
           {0ms, ev::ScheduleClosed{wallIn(90min)}, "InSession a", "LOGGED_IN"},
           {0ms, ev::Ending{a, "trading window closed", ""},
            "LoggingOut a loggedIn 'trading window closed' ''", "LOGGED_IN"},
           {0ms, ev::LogoutSent{a}, "LoggingOut a loggedIn sent 'trading window closed' ''",
            "LOGGED_IN"},
           {0ms, ev::Closed{a, true}, "WaitingToReconnect 'trading window closed' now",
            "DISCONNECTED"},
           {0ms, ev::ScheduleClosed{wallIn(24h)}, "OutsideSchedule +1440min", "DISCONNECTED"},
           {0ms, ev::Stopped{}, "Disconnected ''", "DISCONNECTED"},
       }},
      {"Disconnect while dialling and during the logon",
       {
           {0ms, ev::Connect{.supervised = false}, "Connecting", "CONNECTING"},
           {0ms, ev::Stopped{}, "Disconnected ''", "DISCONNECTED"},
           {0ms, ev::Dialed{a}, "Disconnected ''", "DISCONNECTED"},
           {0ms, ev::Connect{.supervised = false}, "Connecting", "CONNECTING"},
           {0ms, ev::Dialed{a}, "AwaitingLogon a", "CONNECTED"},
           {0ms, ev::Stopped{}, "AwaitingLogon a", "CONNECTED"},
           {0ms, ev::Ending{nullptr, {}, ""}, "LoggingOut a '' ''", "CONNECTED"},
           // The Logon's answer that comes now does not log the session on.
           {0ms, ev::LoggedOn{a}, "LoggingOut a '' ''", "CONNECTED"},
           {0ms, ev::Closed{a, false}, "Disconnected ''", "DISCONNECTED"},
       }},
  };
  for (const Path& path : paths) walk(path);
}

// What moveTo does beside the state: what waits on a connection's end, on the answer to a
// Logout, or on the attempt being called off, is woken.
TEST_F(SessionStates, WakesWhatWaitsOnTheConnection) {
  namespace ev = events;
  struct Case {
    const char* name;
    std::vector<SessionEvent> afterLogout;  // from LoggingOut of a logged-on connection
    // Set by the counterparty's Logout or by the end of the held connection's reader, since no
    // answer can be read after that.
    bool answered;
    // Set by Closed for the held connection, and independent of `answered`: a close without a
    // Logout leaves that one unsignalled.
    bool ended;
    bool calledOff = false;
  };
  const Case cases[] = {
      {"the Logout sent, nothing yet", {ev::LogoutSent{names.a}}, false, false},
      {"the counterparty's Logout", {ev::PeerLoggedOut{names.a}}, true, false},
      {"the reader ends", {ev::ReaderEnded{names.a}}, true, false},
      {"an old connection's reader ends", {ev::ReaderEnded{names.old}}, false, false},
      {"the close", {ev::Closed{names.a, false}}, false, true},
      {"the close of an old connection", {ev::Closed{names.old, false}}, false, false},
      {"Disconnect", {ev::Stopped{}}, false, false, true},
      {"Disconnect, the close", {ev::Stopped{}, ev::Closed{names.a, false}}, false, true, true},
  };
  for (const Case& c : cases) {
    SessionState state;
    // This run brings a fresh state to LoggingOut: connected, dialled, logged on, then ended by a
    // Disconnect. The accesses below depend on it, as std::get<LoggingOut> throws in another state
    // and the results of linkOf and attemptOf are dereferenced.
    for (const SessionEvent& e :
         std::vector<SessionEvent>{ev::Connect{}, ev::Dialed{names.a}, ev::LoggedOn{names.a},
                                   ev::Ending{nullptr, {}, ""}})
      moveTo(state, e);
    // Tokens are taken before the remaining events because Closed replaces the LoggingOut state
    // they come from. A stop_token keeps the shared stop state alive, so it can still be asked
    // once its source is gone; a source destroyed without a request leaves it false, so true means
    // a stop was really requested.
    const std::stop_token ended = linkOf(state)->ended.get_token();
    const std::stop_token answered = std::get<LoggingOut>(state).answered.get_token();
    const std::stop_token attempt = attemptOf(state)->get_token();
    for (const SessionEvent& e : c.afterLogout) moveTo(state, e);
    EXPECT_EQ(answered.stop_requested(), c.answered) << c.name;
    EXPECT_EQ(ended.stop_requested(), c.ended) << c.name;
    EXPECT_EQ(attempt.stop_requested(), c.calledOff) << c.name;
  }
}

}  // namespace
}  // namespace fix
