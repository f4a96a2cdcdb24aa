// A fence on a session's outbound numbers, for a program that may run one session from any of
// several machines and must never let two of them use the same number: the session takes its
// first number at each logon from the guard, asks it before it uses each number, and lets it
// close the connection at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "error.hpp"

namespace fix {

class OutboundGuard {
 public:
  virtual ~OutboundGuard() = default;
  // Before each logon, with the last number the session used: the lowest outbound number it
  // may use next (its own next number is raised to it, never lowered), or why it may not log
  // on now (the attempt fails with that error).
  virtual Result<int64_t> firstNumber(int64_t lastUsed) = 0;
  // Before outbound number `n` is used, with the session's send lock held: empty when it may
  // be. A refused number is given back and the send fails with the error, as when the number
  // cannot be saved. Called on every send: keep the usual case to a compare or two.
  virtual Error admit(int64_t n) = 0;
  // `closeNow` closes the session's connection at once (no Logout), from any thread; it does
  // nothing while there is none. Given when the session is made, and an empty function when
  // the session goes: the guard must not call it after that.
  virtual void attach(std::function<void()> closeNow) = 0;
};

// Makes the guard of each session, by its ID; null leaves that session unguarded.
using OutboundGuards = std::function<std::shared_ptr<OutboundGuard>(const std::string& sessionID)>;

}  // namespace fix
