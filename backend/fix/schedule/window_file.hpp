// "<ID>.window": the start of the trading window whose first logon last reset a supervised
// session's numbers, in seconds since the Unix epoch, so that a restart within that window does
// not reset them again.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "fixgw/error.hpp"
#include "fixgw/records.hpp"
#include "store/file_system.hpp"

namespace fix {

class ResetWindowFile {
 public:
  ResetWindowFile(std::string path, std::shared_ptr<FileSystem> fs)
      : path_(std::move(path)), fs_(std::move(fs)) {}

  // The start saved; nothing when no file is there or it holds no number. An error when the
  // file cannot be read or is not a regular file.
  Result<std::optional<WallTime>> load() const;
  Error save(WallTime start) const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::shared_ptr<FileSystem> fs_;
};

}  // namespace fix
