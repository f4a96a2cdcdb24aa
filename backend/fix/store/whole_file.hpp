// Small files read and written whole (the request counter, the trading window's start, the
// settings file), so that nobody with a hand in the directory can redirect or stall them: a
// symlink is never followed where the file is the gateway's own, a FIFO or device never blocks a
// read, and a name that is not a regular file is an error naming it rather than a file replaced
// or a target written.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "fixgw/error.hpp"
#include "store/file_system.hpp"

namespace fix {

// Whether a symlink at the path itself may lead to the file: the gateway's own files are never
// reached through one; a settings file may be (configuration tools install them so).
enum class Symlinks { kRefused, kFollowed };

// The whole file, or nothing when no entry is there. An error ("<path>: <why>") when it cannot
// be read, is not a regular file, or holds more than `maxBytes`.
Result<std::optional<std::string>> readWholeFile(FileSystem& fs, const std::string& path,
                                                 size_t maxBytes,
                                                 Symlinks symlinks = Symlinks::kRefused);

// Writes `text` into a new file "<path>.tmp" and renames it over `path`, so that a crash leaves
// the old text or the new one, never half of one. A regular file left under the temporary name
// (by a crash) is removed first; anything else under either name fails the write with an error
// that names it, and nothing is written through it.
Error replaceWholeFile(FileSystem& fs, const std::string& path, std::string_view text);

}  // namespace fix
