// The session's request counter and its file.
#include "session/order_ids.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace fix {

namespace {

// The whole of a small file, or the errno of the failure; ENOENT for one that is not there.
int readWhole(FileSystem& fs, const std::string& path, std::string& out) {
  int fd = fs.open(path, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return errno;
  char buffer[256];
  int err = 0;
  for (;;) {
    ssize_t n = fs.read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal that interrupts the read is no failure of the file; without the retry it would
      // refuse an ID.
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    out.append(buffer, size_t(n));
    // Tested after the append, so `out` can pass the limit by part of one buffer before EFBIG ends
    // the loop; a 64-bit counter needs 19 digits at most.
    if (out.size() > 4096) {
      err = EFBIG;
      break;
    }
  }
  fs.close(fd);
  return err;
}

// Written beside the file and renamed over it, so a crash leaves the old number or the new one,
// never half of one.
int writeWhole(FileSystem& fs, const std::string& path, std::string_view text) {
  const std::string temp = path + ".tmp";
  int fd = fs.open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = fs.write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      fs.close(fd);
      fs.unlink(temp);
      return err;
    }
    done += size_t(n);
  }
  // close can report a write that failed late; the rename is then skipped and the old counter
  // stays in place.
  if (fs.close(fd) != 0 || fs.rename(temp, path) != 0) {
    int err = errno;
    fs.unlink(temp);
    return err;
  }
  return 0;
}

}  // namespace

RequestIDSource::RequestIDSource(std::string sessionID, std::string path,
                                 std::shared_ptr<FileSystem> fs)
    : sessionID_(std::move(sessionID)), path_(std::move(path)), fs_(std::move(fs)) {}

// Runs with mu_ held. With 3000 in the file, the first call sets next_ to 3001 and saves 4000; a
// restart after 3005 went out reads 4000 and goes on at 4001, leaving 3006 to 4000 unused.
Error RequestIDSource::reserveLocked() {
  if (!loaded_) {
    std::string text;
    int err = readWhole(*fs_, path_, text);
    if (err == ENOENT) {
      reserved_ = 0;
    } else if (err != 0) {
      return Error::format(ErrorCode::kIO, "cannot read {}: {}", path_, std::strerror(err));
    } else {
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      int64_t value = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      // The parse must use up the whole text: an empty file or "12x" is refused, since a start
      // guessed too low would repeat IDs.
      if (ec != std::errc() || end != text.data() + text.size() || value < 0)
        return Error::format(ErrorCode::kIO,
                             "cannot read {}: not a request counter; remove it only when no "
                             "request of this session may still be live",
                             path_);
      reserved_ = value;
    }
    next_ = reserved_ + 1;
    loaded_ = true;
  }
  // Compared by subtraction, as the sum itself could overflow.
  if (reserved_ > std::numeric_limits<int64_t>::max() - kBlock)
    return Error::format(ErrorCode::kState, "request counter exhausted in {}", path_);
  const int64_t upTo = reserved_ + kBlock;
  if (int err = writeWhole(*fs_, path_, fmt::format("{}\n", upTo)))
    return Error::format(ErrorCode::kIO, "cannot save {}: {}", path_, std::strerror(err));
  // Moved only once the file is saved: after a failed write next_ is still past reserved_, so the
  // following request tries the write again.
  reserved_ = upTo;
  return {};
}

Result<std::string> RequestIDSource::next(WallTime now) {
  std::lock_guard lock(mu_);
  if (!loaded_ || next_ > reserved_) {
    if (Error e = reserveLocked()) return e;
  }
  // The counter does not restart with the day, so the number alone keeps two IDs of a session
  // apart.
  const int64_t n = next_++;
  const auto day = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::year_month_day date{day};
  return fmt::format("{}-{:04}{:02}{:02}-{}", sessionID_, int(date.year()), unsigned(date.month()),
                     unsigned(date.day()), n);
}

}  // namespace fix
