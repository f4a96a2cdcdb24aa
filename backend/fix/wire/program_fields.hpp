// Fields that a program adds to a message, of its own making or to one of the gateway's
// requests: the checks they pass before any number is taken, where they go in the body, and
// the ApplVerID (1128) a message of another application version than its FIXT.1.1 session's
// default carries.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fixgw/error.hpp"
#include "fixgw/message.hpp"

namespace fix {

// The code of an ApplVerID (1128, 1137) given as its code ("9") or its version's name
// ("FIX.5.0SP2"); nullopt for neither.
std::optional<std::string> applVerIDCode(std::string_view nameOrCode);

// What a session's version makes of an ApplVerID among a program's fields: only a FIXT.1.1
// session's messages carry one, and one that names the session's default goes without saying.
struct ApplVersion {
  bool fixt = false;
  std::string_view defaultApplVerID;  // the code
};

// Refuses a refused value kept in `fields`, a tag of the standard header or trailer
// (8, 9, 35, 49, 56, 34, 52, 10) or of a resent copy's marks (43, 122), which the session
// writes itself, and an ApplVerID (1128) on a session that is not FIXT.1.1 or that names no
// version.
Error checkProgramFields(const FieldMap& fields, const ApplVersion& version);

// The checks of checkProgramFields, and none of the fields that the gateway's request of this
// MsgType (D, F, G, H, AN, AD) writes itself: those are set through the request.
Error checkExtraFields(const FieldMap& extra, std::string_view msgType, const ApplVersion& version);

// A request's extra fields that go ahead of its own: the header's optional ones, the ApplVerID
// as below. The rest go behind them (FieldMap::Part::kBody).
std::string extraHeaderFields(const FieldMap& extra, const ApplVersion& version);

// A program's message as it follows the standard header, with its ApplVerID written as its
// code, and left out when it is the session's default.
std::string programWireFields(const Message& message, const ApplVersion& version);

}  // namespace fix
