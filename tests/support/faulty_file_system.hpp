// A file system for the store's tests that fails chosen calls with a chosen errno (a full disk:
// writes failing with ENOSPC) until told to recover, and otherwise passes every call on to the
// machine's own. Faults are switched from the test's thread while the engine's threads save.
#pragma once

#include <atomic>
#include <cerrno>
#include <memory>

#include "store/file_system.hpp"

namespace fix::test {

class FaultyFileSystem : public FileSystemWrapper {
 public:
  FaultyFileSystem() : FileSystemWrapper(localFileSystem()) {}

  // Writes (in place and appended) fail with `err` until recover(); 0 lets them through.
  void failWrites(int err) { writeErrno_.store(err); }
  void recover() { writeErrno_.store(0); }
  // Writes failed so far.
  int failedWrites() const { return failedWrites_.load(); }

  ssize_t write(int fd, const void* data, size_t size) override {
    if (int err = writeErrno_.load()) return fail(err);
    return FileSystemWrapper::write(fd, data, size);
  }
  ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) override {
    if (int err = writeErrno_.load()) return fail(err);
    return FileSystemWrapper::pwrite(fd, data, size, offset);
  }

 private:
  ssize_t fail(int err) {
    ++failedWrites_;
    errno = err;
    return -1;
  }
  std::atomic<int> writeErrno_{0};
  std::atomic<int> failedWrites_{0};
};

}  // namespace fix::test
