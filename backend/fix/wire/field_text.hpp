// The texts the gateway writes into a field of its own making: numbers in the plain form FIX
// carries, and the check that a caller's text cannot cut its field short.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fixgw/error.hpp"

namespace fix {

// A number as FIX carries it: plain decimal, no exponent, at most eight decimals, trailing
// zeros dropped ("1", "2650.25", "0.0001"). nullopt for a value that is not finite or whose
// magnitude is 1e12 or more.
std::optional<std::string> formatDecimal(double value);

// Refuses a text that is empty (when `required`), longer than 64 characters, or holds a
// control character (the field separator SOH among them), which would cut the field short and
// smuggle the rest into the message as fields of its own. `what` names it in the error.
Error checkFieldText(std::string_view what, std::string_view value, bool required);

}  // namespace fix
