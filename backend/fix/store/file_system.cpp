/*
 * Carries the store's file calls to the operating system and opens store files with a check of
 * what was really opened. The local implementation adds no state or retries, so return values and
 * errno reach the caller as the system left them. `openRegularFile` works through whichever
 * FileSystem it is given, so a wrapper sees its open, fstat and close too. On success the caller
 * owns the descriptor; on failure nothing stays open and errno holds the reason.
 */
#include "store/file_system.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace fix {

namespace {

// The leading `::` matters: without it a name such as `open` would find the member function
// instead of the system call. Interrupted calls and short counts are left to callers, as in
// GapFile's loops.
class LocalFileSystem final : public FileSystem {
 public:
  int open(const std::string& path, int flags, mode_t mode) override {
    return ::open(path.c_str(), flags, mode);
  }
  int close(int fd) override { return ::close(fd); }
  ssize_t read(int fd, void* buffer, size_t size) override { return ::read(fd, buffer, size); }
  ssize_t pread(int fd, void* buffer, size_t size, off_t offset) override {
    return ::pread(fd, buffer, size, offset);
  }
  ssize_t write(int fd, const void* data, size_t size) override { return ::write(fd, data, size); }
  ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) override {
    return ::pwrite(fd, data, size, offset);
  }
  int fstat(int fd, struct stat* out) override { return ::fstat(fd, out); }
  int ftruncate(int fd, off_t length) override { return ::ftruncate(fd, length); }
  int statx(int dirfd, const std::string& path, int flags, unsigned int mask,
            struct statx* out) override {
    return ::statx(dirfd, path.c_str(), flags, mask, out);
  }
  int stat(const std::string& path, struct stat* out) override { return ::stat(path.c_str(), out); }
  int rename(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str());
  }
  int unlink(const std::string& path) override { return ::unlink(path.c_str()); }
  int mkdir(const std::string& path, mode_t mode) override { return ::mkdir(path.c_str(), mode); }
};

}  // namespace

Result<OpenedFile> openRegularFile(FileSystem& fs, const std::string& path, int flags,
                                   mode_t mode) {
  const int fd = fs.open(path, flags | kStoreOpenFlags, mode);
  if (fd < 0) {
    // Saved at once, as building the error text may change errno.
    const int reason = errno;
    Error e = Error::format(ErrorCode::kIO, "open {}: {}", path, std::strerror(reason));
    errno = reason;  // for a caller that tells a missing file from a failure
    return e;
  }
  struct stat st {};
  // Asks about the descriptor, not the path, so the answer holds even if the name is replaced
  // meanwhile.
  if (fs.fstat(fd, &st) != 0) {
    const int reason = errno;
    Error e = Error::format(ErrorCode::kIO, "stat {}: {}", path, std::strerror(reason));
    fs.close(fd);
    // Restored after the close, which may set errno itself.
    errno = reason;
    return e;
  }
  if (!S_ISREG(st.st_mode)) {
    fs.close(fd);
    // A directory says so in the system's own words, as a read of it would.
    Error e = S_ISDIR(st.st_mode)
                  ? Error::format(ErrorCode::kIO, "read {}: {}", path, std::strerror(EISDIR))
                  : Error::format(ErrorCode::kIO, "open {}: not a regular file", path);
    // No call failed here, so errno is set by hand; GapFile::load would take ENOENT for a file
    // that does not exist.
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return e;
  }
  return OpenedFile{fd, st.st_size};
}

std::shared_ptr<FileSystem> localFileSystem() {
  // Built once, on first use, even when several threads call at the same time.
  static const std::shared_ptr<FileSystem> local = std::make_shared<LocalFileSystem>();
  return local;
}

}  // namespace fix
