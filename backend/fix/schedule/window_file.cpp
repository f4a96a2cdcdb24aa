// The trading window file, read and replaced whole.
#include "schedule/window_file.hpp"

#include "store/whole_file.hpp"
#include "wire/message.hpp"

namespace fix {

namespace {

// A number of seconds; anything longer is not one.
constexpr size_t kMaxBytes = 64;
// Beyond this many seconds either side of the epoch the clock's nanoseconds would overflow: a
// number out there was not written by save().
constexpr int64_t kMaxSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(WallClock::duration::max()).count();

}  // namespace

Result<std::optional<WallTime>> ResetWindowFile::load() const {
  Result<std::optional<std::string>> text = readWholeFile(*fs_, path_, kMaxBytes);
  if (text.err) return text.err;
  if (!*text.value) return std::optional<WallTime>();
  std::optional<int64_t> seconds = parseDecimalInt(**text.value);
  if (!seconds || *seconds > kMaxSeconds || *seconds < -kMaxSeconds)
    return std::optional<WallTime>();
  return std::optional<WallTime>(WallTime(std::chrono::seconds(*seconds)));
}

Error ResetWindowFile::save(WallTime start) const {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch());
  return replaceWholeFile(*fs_, path_, std::to_string(seconds.count()));
}

}  // namespace fix
