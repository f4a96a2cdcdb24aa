// Reading and replacing small files without following planted names.
#include "store/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace fix {

namespace {

Error failure(const std::string& path, std::string_view why) {
  return Error::format(ErrorCode::kIO, "{}: {}", path, why);
}

Error errnoFailure(const std::string& path) {
  return failure(path, std::strerror(errno));
}

std::string_view kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "something else";
}

Error notRegular(const std::string& path, mode_t mode) {
  return Error::format(ErrorCode::kIO, "{}: {}, not a regular file", path, kindOf(mode));
}

// The type of the entry under `path` itself (a symlink is not followed); nothing when there is
// none, or when it cannot be asked.
std::optional<mode_t> entryType(FileSystem& fs, const std::string& path) {
  struct statx sx {};
  if (fs.statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_TYPE, &sx) != 0) return std::nullopt;
  return static_cast<mode_t>(sx.stx_mode);
}

// Refused unless the entry under `path` is a regular file or there is none.
Error regularOrAbsent(FileSystem& fs, const std::string& path) {
  std::optional<mode_t> type = entryType(fs, path);
  if (type && !S_ISREG(*type)) return notRegular(path, *type);
  return {};
}

bool writeAll(FileSystem& fs, int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = fs.write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Result<std::optional<std::string>> readWholeFile(FileSystem& fs, const std::string& path,
                                                 size_t maxBytes, Symlinks symlinks) {
  // O_NONBLOCK: opening a FIFO for reading waits for a writer, and reading one waits for data.
  // Neither happens here: the type is known before the first read.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  if (symlinks == Symlinks::kRefused) flags |= O_NOFOLLOW;
  const int fd = fs.open(path, flags, 0);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    const int err = errno;
    // O_NOFOLLOW's ELOOP: the last part of the path is a symlink.
    if (err == ELOOP && symlinks == Symlinks::kRefused) {
      std::optional<mode_t> type = entryType(fs, path);
      if (type && S_ISLNK(*type)) return notRegular(path, *type);
    }
    errno = err;
    return errnoFailure(path);
  }
  struct stat st {};
  if (fs.fstat(fd, &st) != 0) {
    Error e = errnoFailure(path);
    fs.close(fd);
    return e;
  }
  if (!S_ISREG(st.st_mode)) {
    fs.close(fd);
    return notRegular(path, st.st_mode);
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = fs.read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = errnoFailure(path);
      fs.close(fd);
      return e;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > maxBytes) {
      fs.close(fd);
      return failure(path, fmt::format("larger than {} bytes", maxBytes));
    }
  }
  fs.close(fd);
  return std::optional<std::string>(std::move(text));
}

Error replaceWholeFile(FileSystem& fs, const std::string& path, std::string_view text) {
  // Looked at first, so that a save that would fail at the rename writes nothing at all.
  if (Error e = regularOrAbsent(fs, path)) return e;
  const std::string temp = path + ".tmp";
  // O_EXCL with O_NOFOLLOW: the file written is always a new one of our own, never whatever
  // stands under the name (O_EXCL alone fails on a symlink too, wherever it points).
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = fs.open(temp, kFlags, 0644);
  if (fd < 0 && errno == EEXIST) {
    if (Error e = regularOrAbsent(fs, temp)) return e;
    // A crash's leftover: only the name goes, never its content or a file it shares.
    if (fs.unlink(temp) == 0 || errno == ENOENT) fd = fs.open(temp, kFlags, 0644);
  }
  if (fd < 0) return errnoFailure(temp);
  if (!writeAll(fs, fd, text)) {
    Error e = errnoFailure(temp);
    fs.close(fd);
    fs.unlink(temp);
    return e;
  }
  if (fs.close(fd) != 0) {
    Error e = errnoFailure(temp);
    fs.unlink(temp);
    return e;
  }
  // Once more right before the rename: a name planted meanwhile is refused, not replaced.
  Error e = regularOrAbsent(fs, path);
  if (!e && fs.rename(temp, path) != 0) e = errnoFailure(path);
  if (e) fs.unlink(temp);
  return e;
}

}  // namespace fix
