// Values read out of received fields: decimal numbers (prices, sizes, quantities) and UTC
// TransactTime texts. Both readers ignore the process locale, so a back end that switches
// LC_NUMERIC to a comma locale still reads "1.25" as one and a quarter.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "fixgw/records.hpp"

namespace fix {

// Reads the longest number at the start of `text`: leading blanks, an optional sign, digits
// with an optional decimal point (".5" and "5." both count), then an optional exponent that is
// taken only when it has digits ("1e" and "1e+" read as 1). Whatever follows is ignored.
// nullopt when no digit can be read, and for a value too large for a double: an infinite
// price is worse than none. Values too small for a double read as zero. inf, nan and hex
// forms are not numbers here.
std::optional<double> readNumber(std::string_view text);

// Parses a UTC TransactTime: YYYYMMDD-HH:MM:SS, optionally followed by a fraction of a second
// of any length introduced by '.' or ',' (so the common YYYYMMDD-HH:MM:SS.sss form too). Every
// field must lie in its calendar range (leap years included, seconds 00 to 59) and nothing may
// follow. Fraction digits are kept down to the nanosecond; further digits are ignored. nullopt
// for anything else, and for dates the clock cannot represent.
std::optional<WallTime> parseTransactTime(std::string_view text);

// Milliseconds since the Unix epoch, the sub-millisecond part dropped.
int64_t unixMillis(WallTime t);

}  // namespace fix
