// The file operations of the session store, behind an interface so that tests can make any one
// of them fail (a full disk, a failing rename) without root, mounts or real hardware. The calls
// keep the POSIX shape: a failure returns -1 and leaves its reason in errno, which is what the
// store quotes in its errors and log lines.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "fixgw/error.hpp"

namespace fix {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual int open(const std::string& path, int flags, mode_t mode) = 0;
  virtual int close(int fd) = 0;
  virtual ssize_t read(int fd, void* buffer, size_t size) = 0;
  virtual ssize_t pread(int fd, void* buffer, size_t size, off_t offset) = 0;
  virtual ssize_t write(int fd, const void* data, size_t size) = 0;
  virtual ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) = 0;
  virtual int fstat(int fd, struct stat* out) = 0;
  virtual int ftruncate(int fd, off_t length) = 0;
  // As statx(2): with AT_EMPTY_PATH and an empty path it asks about `dirfd` itself.
  virtual int statx(int dirfd, const std::string& path, int flags, unsigned int mask,
                    struct statx* out) = 0;
  virtual int stat(const std::string& path, struct stat* out) = 0;
  virtual int rename(const std::string& from, const std::string& to) = 0;
  virtual int unlink(const std::string& path) = 0;
  virtual int mkdir(const std::string& path, mode_t mode) = 0;
};

// The machine's own file system; shared, never null.
std::shared_ptr<FileSystem> localFileSystem();

// The flags every store file is opened with besides its access mode: a symlink under its name
// is never followed (ELOOP), and a FIFO or device never blocks the open or a read.
inline constexpr int kStoreOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Opens `path` with kStoreOpenFlags added and makes sure it is a regular file: anything else is
// closed again and reported with its path. An error's text is "<op> <path>: <reason>", and
// errno is left at the reason, so that a caller can tell a missing file (ENOENT) from the rest.
struct OpenedFile {
  int fd = -1;
  off_t size = 0;
};
Result<OpenedFile> openRegularFile(FileSystem& fs, const std::string& path, int flags,
                                   mode_t mode = 0);

// Passes every call on to another file system. Derive from it and override the calls to change.
class FileSystemWrapper : public FileSystem {
 public:
  explicit FileSystemWrapper(std::shared_ptr<FileSystem> target) : target_(std::move(target)) {}
  FileSystem& target() const { return *target_; }

  int open(const std::string& path, int flags, mode_t mode) override {
    return target_->open(path, flags, mode);
  }
  int close(int fd) override { return target_->close(fd); }
  ssize_t read(int fd, void* buffer, size_t size) override {
    return target_->read(fd, buffer, size);
  }
  ssize_t pread(int fd, void* buffer, size_t size, off_t offset) override {
    return target_->pread(fd, buffer, size, offset);
  }
  ssize_t write(int fd, const void* data, size_t size) override {
    return target_->write(fd, data, size);
  }
  ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) override {
    return target_->pwrite(fd, data, size, offset);
  }
  int fstat(int fd, struct stat* out) override { return target_->fstat(fd, out); }
  int ftruncate(int fd, off_t length) override { return target_->ftruncate(fd, length); }
  int statx(int dirfd, const std::string& path, int flags, unsigned int mask,
            struct statx* out) override {
    return target_->statx(dirfd, path, flags, mask, out);
  }
  int stat(const std::string& path, struct stat* out) override { return target_->stat(path, out); }
  int rename(const std::string& from, const std::string& to) override {
    return target_->rename(from, to);
  }
  int unlink(const std::string& path) override { return target_->unlink(path); }
  int mkdir(const std::string& path, mode_t mode) override { return target_->mkdir(path, mode); }

 private:
  std::shared_ptr<FileSystem> target_;
};

}  // namespace fix
