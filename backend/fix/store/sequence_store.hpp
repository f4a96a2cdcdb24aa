// Per-session persistence of the numbers: the sequence file "<ID>.seqnums" holding "out:in".
// The journal of sent messages is in journal.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fixgw/error.hpp"
#include "fixgw/thread_annotations.hpp"
#include "store/file_system.hpp"

namespace fix {

// Given to a run of saves, spares them the look for a removed file after the first save of
// each file: the look is a system call, and a session's reader saves once per message, up to
// hundreds of times per read. The reader makes one per read, so a file removed meanwhile is
// still recreated by the first save of a later read. With `minInterval`, that first save looks
// only when the file's last look is at least that long ago: at a few messages per read, one look
// per read would still be one per message. Saves given none look every time.
class RemovedFileLook {
 public:
  explicit RemovedFileLook(std::chrono::nanoseconds minInterval = {});
  // For saves that each stand alone, as the send path's do (one per message sent): each of
  // them looks, but only when the file's last look is at least `minInterval` ago, so that a
  // burst of orders is not a burst of looks.
  static RemovedFileLook eachSave(std::chrono::nanoseconds minInterval) {
    return RemovedFileLook(0, minInterval);
  }
  RemovedFileLook(const RemovedFileLook&) = delete;
  RemovedFileLook& operator=(const RemovedFileLook&) = delete;
  // Never the same for two objects, even one made where another was destroyed; 0 for one
  // made by eachSave.
  uint64_t id() const { return id_; }
  std::chrono::nanoseconds minInterval() const { return minInterval_; }

 private:
  RemovedFileLook(uint64_t id, std::chrono::nanoseconds minInterval)
      : id_(id), minInterval_(minInterval) {}

  uint64_t id_;
  std::chrono::nanoseconds minInterval_;
};

// Keeps the sequence file on an open descriptor and rewrites its bytes in place: a
// truncate-then-write cycle would cost a file system write-back per save and, interrupted
// between the two steps, leave an empty file that loads as 0:0. Only a text of the same layout
// (same length, colon in the same place) is written over the old one; any other change, and a
// file removed meanwhile, goes through a temporary file renamed over it, so a reader never sees
// anything but one whole pair. Saves are serialised; the numbers are read inside the lock, so the
// last save to finish writes the latest pair.
class SequenceFile {
 public:
  SequenceFile(std::string path, std::shared_ptr<FileSystem> fs);
  ~SequenceFile();
  SequenceFile(const SequenceFile&) = delete;
  SequenceFile& operator=(const SequenceFile&) = delete;

  // `read` is called under the file's lock and returns the pair to write.
  template <typename ReadPair>
  Error save(ReadPair read, const RemovedFileLook* look = nullptr) {
    LockGuard lock(mu_);
    auto [out, in] = read();
    return writeLocked(out, in, look);
  }
  const std::string& path() const { return path_; }
  FileSystem& fileSystem() const { return *fs_; }

 private:
  Error writeLocked(int64_t out, int64_t in, const RemovedFileLook* look) GW_REQUIRES(mu_);
  Error reopenLocked() GW_REQUIRES(mu_);
  // True when the file behind fd_ no longer has a name (it was removed).
  bool removedLocked() const GW_REQUIRES(mu_);
  Error replaceAtomicallyLocked(std::string_view text) GW_REQUIRES(mu_);

  // Serialises the saves: guards the descriptor and what is known of the file's text.
  mutable Mutex mu_;
  std::string path_;
  std::shared_ptr<FileSystem> fs_;
  int fd_ GW_GUARDED_BY(mu_) = -1;
  size_t length_ GW_GUARDED_BY(mu_) = 0;  // bytes of the text now in the file
  // That text, kept from the last write (or read once when the file is opened), so that a save
  // compares layouts without reading the file back: only this object writes it. Unknown
  // after a failed write, which sends the next save through the replacement.
  char current_[48] GW_GUARDED_BY(mu_) = {};
  bool currentKnown_ GW_GUARDED_BY(mu_) = false;
  // The RemovedFileLook of the last save (0: none), and when the file was last looked for.
  uint64_t nameCheckedIn_ GW_GUARDED_BY(mu_) = 0;
  std::chrono::steady_clock::time_point lastNameLook_ GW_GUARDED_BY(mu_) =
      std::chrono::steady_clock::time_point::min();
};

struct StoredNumbers {
  int64_t out = 0;
  int64_t in = 0;
};
// kMissing: no file; kUnchanged: a file without a pair on its first line; kFailed: a file that
// could not be read (the reason in `error`).
enum class LoadOutcome { kMissing, kUnchanged, kLoaded, kFailed };
// Reads a sequence file by the loading rules: the first line split at colons into exactly
// two parts, each a decimal integer with an optional sign (0 when not one).
LoadOutcome readSequenceFile(FileSystem& fs, const std::string& path, StoredNumbers& numbers,
                             std::string* error = nullptr);
// The same on the machine's own file system.
LoadOutcome readSequenceFile(const std::string& path, StoredNumbers& numbers,
                             std::string* error = nullptr);

}  // namespace fix
