// Fields that a program adds to a message, of its own making or to one of the gateway's
// requests: the checks they pass before any number is taken, and where they go in the body.
#pragma once

#include <string>
#include <string_view>

#include "fixgw/error.hpp"
#include "fixgw/message.hpp"

namespace fix {

// Refuses a refused value kept in `fields`, and a tag of the standard header or trailer
// (8, 9, 35, 49, 56, 34, 52, 10) or of a resent copy's marks (43, 122): the session writes
// those itself.
Error checkProgramFields(const FieldMap& fields);

// The checks of checkProgramFields, and none of the fields that the gateway's request of this
// MsgType (D, F, G, H, AN, AD) writes itself: those are set through the request.
Error checkExtraFields(const FieldMap& extra, std::string_view msgType);

// A request's own fields with the extra ones: the header's optional fields ahead, the rest
// behind.
std::string withExtraFields(std::string standard, const FieldMap& extra);

}  // namespace fix
