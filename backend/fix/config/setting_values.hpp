// Setting texts shared by the variables and the settings file.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace fix {

// A positive duration: "250ms", "1.5s", "2m", "1h", or a plain number of seconds.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text);

}  // namespace fix
