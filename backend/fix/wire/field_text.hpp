// The values the gateway writes into fields of its own making: numbers in the plain form FIX
// carries, the heartbeat interval a Logon announces, and the check that a caller's text cannot
// cut its field short.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fixgw/error.hpp"

namespace fix {

// A number as FIX carries it: plain decimal, no exponent, at most eight decimals, trailing
// zeros dropped ("1", "2650.25", "0.0001"). nullopt for a value that is not finite or whose
// magnitude is 1e12 or more.
std::optional<std::string> formatDecimal(double value);

// The HeartBtInt (108) a Logon announces for the interval its heartbeats keep: whole seconds,
// rounded up so that they come at least as often as announced, and never 0, which would
// announce none.
int64_t heartBtIntSeconds(std::chrono::milliseconds interval);

// Refuses a text that is empty (when `required`), longer than 64 characters, or holds a
// control character (the field separator SOH among them), which would cut the field short and
// smuggle the rest into the message as fields of its own. `what` names it in the error.
Error checkFieldText(std::string_view what, std::string_view value, bool required);

}  // namespace fix
