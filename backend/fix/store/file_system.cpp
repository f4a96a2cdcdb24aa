/*
 * Passes the store's file operations straight to the system calls of the same names, holding no
 * state, so one shared instance serves every caller and results and errno reach them unchanged.
 */
#include "store/file_system.hpp"

#include <unistd.h>

#include <cstdio>

namespace fix {

namespace {

class LocalFileSystem final : public FileSystem {
 public:
  int open(const std::string& path, int flags, mode_t mode) override {
    // The leading :: matters: without it the name finds this method, and the call recurses without
    // end.
    return ::open(path.c_str(), flags, mode);
  }
  int close(int fd) override { return ::close(fd); }
  ssize_t read(int fd, void* buffer, size_t size) override { return ::read(fd, buffer, size); }
  ssize_t pread(int fd, void* buffer, size_t size, off_t offset) override {
    return ::pread(fd, buffer, size, offset);
  }
  ssize_t write(int fd, const void* data, size_t size) override { return ::write(fd, data, size); }
  ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) override {
    // Short counts and EINTR are left to the caller: if 4 of 9 bytes are written, writeAllAt sends
    // the other 5 at offset + 4.
    return ::pwrite(fd, data, size, offset);
  }
  int fstat(int fd, struct stat* out) override { return ::fstat(fd, out); }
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

std::shared_ptr<FileSystem> localFileSystem() {
  // Built on the first call; C++ makes that initialisation happen once even when threads race.
  static const std::shared_ptr<FileSystem> local = std::make_shared<LocalFileSystem>();
  return local;
}

}  // namespace fix
