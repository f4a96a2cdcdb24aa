#include "store/sequence_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "wire/message.hpp"

namespace fix {

namespace {

Error errnoError(std::string_view op, const std::string& path) {
  return Error::format(ErrorCode::kIO, "{} {}: {}", op, path, std::strerror(errno));
}

bool writeAllAt(FileSystem& fs, int fd, std::string_view text, off_t offset) {
  while (!text.empty()) {
    ssize_t n = fs.pwrite(fd, text.data(), text.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return true;
}

}  // namespace

RemovedFileLook::RemovedFileLook(std::chrono::nanoseconds minInterval) : minInterval_(minInterval) {
  static std::atomic<uint64_t> last{0};
  id_ = ++last;
}

SequenceFile::SequenceFile(std::string path, std::shared_ptr<FileSystem> fs)
    : path_(std::move(path)), fs_(std::move(fs)) {}

SequenceFile::~SequenceFile() {
  if (fd_ >= 0) fs_->close(fd_);
}

Error SequenceFile::reopenLocked() {
  if (fd_ >= 0) fs_->close(fd_);
  fd_ = -1;
  length_ = 0;
  // Never created here: an empty file would be visible until the first write. Whatever is not
  // a regular file of its own under the name (a symlink, a FIFO) is not opened; the save then
  // replaces it with one.
  currentKnown_ = false;
  Result<OpenedFile> opened = openRegularFile(*fs_, path_, O_RDWR);
  if (opened.err) return opened.err;
  fd_ = opened.value.get().fd;
  length_ = static_cast<size_t>(opened.value.get().size);
  currentKnown_ = length_ <= sizeof current_ &&
                  fs_->pread(fd_, current_, length_, 0) == static_cast<ssize_t>(length_);
  return {};
}

Error SequenceFile::replaceAtomicallyLocked(std::string_view text) {
  std::string tmp = path_ + ".tmp";
  // The temporary file is always a new one of our own: an entry already standing under its
  // name (left by a crash, or a symlink planted to make us truncate another file) is removed,
  // never opened, and a new one that appears in its place meanwhile fails the save.
  constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | kStoreOpenFlags;
  int fd = fs_->open(tmp, kFlags, 0644);
  if (fd < 0 && errno == EEXIST && fs_->unlink(tmp) == 0) fd = fs_->open(tmp, kFlags, 0644);
  if (fd < 0) return errnoError("open", tmp);
  bool ok = writeAllAt(*fs_, fd, text, 0);
  if (!ok) {
    Error e = errnoError("write", tmp);
    fs_->close(fd);
    fs_->unlink(tmp);
    return e;
  }
  if (fs_->rename(tmp, path_) != 0) {
    Error e = errnoError("rename", tmp);
    fs_->close(fd);
    fs_->unlink(tmp);
    return e;
  }
  if (fd_ >= 0) fs_->close(fd_);
  fd_ = fd;
  length_ = text.size();
  currentKnown_ = length_ <= sizeof current_;
  if (currentKnown_) std::memcpy(current_, text.data(), length_);
  return {};
}

namespace {

// True when `text` can overwrite the file's bytes in place: same length, the colon at the same
// place, and nothing but digits and signs around it. A reader that meets the write half done
// then still finds one whole pair. A text of another length would show a reader the old length
// with new bytes, or old bytes followed by new ones ("7:99" growing to "7:100" read as
// "7:990").
bool sameLayout(std::string_view old, std::string_view text) {
  if (old.size() != text.size()) return false;
  for (size_t i = 0; i < old.size(); ++i) {
    const bool numeric = (old[i] >= '0' && old[i] <= '9') || old[i] == '-';
    if ((old[i] == ':') != (text[i] == ':') || (old[i] != ':' && !numeric)) return false;
  }
  return true;
}

}  // namespace

bool SequenceFile::removedLocked() const {
  // Only the link count is asked for: a full fstat also asks the file system for the inode's
  // change counter, and a counter that has been looked at must be raised by the next write,
  // which then costs an inode update in the journal. Per save that is more than the fstat.
  struct statx sx {};
  if (fs_->statx(fd_, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_NLINK, &sx) == 0)
    return sx.stx_nlink == 0;
  struct stat st {};
  return fs_->fstat(fd_, &st) != 0 || st.st_nlink == 0;
}

Error SequenceFile::writeLocked(int64_t out, int64_t in, const RemovedFileLook* look) {
  // "out:in"; two int64 texts and the colon fit with room to spare.
  char buf[48];
  char* end = std::to_chars(buf, buf + 20, out).ptr;
  *end++ = ':';
  end = std::to_chars(end, end + 20, in).ptr;
  std::string_view text(buf, static_cast<size_t>(end - buf));

  // A file removed (or never opened) is created again, whole, by the replacement below.
  const uint64_t scope = look != nullptr ? look->id() : 0;
  bool lookForRemoval = scope == 0 || scope != nameCheckedIn_;
  nameCheckedIn_ = scope;
  const std::chrono::nanoseconds minInterval =
      look != nullptr ? look->minInterval() : std::chrono::nanoseconds{};
  if (lookForRemoval && minInterval.count() > 0) {
    const auto now = std::chrono::steady_clock::now();
    lookForRemoval = lastNameLook_ <= now - minInterval;
    if (lookForRemoval) lastNameLook_ = now;
  }
  if (fd_ < 0 || (lookForRemoval && removedLocked())) (void)reopenLocked();
  if (fd_ < 0 || !currentKnown_ || !sameLayout(std::string_view(current_, length_), text))
    return replaceAtomicallyLocked(text);
  if (!writeAllAt(*fs_, fd_, text, 0)) {
    currentKnown_ = false;
    return errnoError("write", path_);
  }
  std::memcpy(current_, text.data(), text.size());
  return {};
}

LoadOutcome readSequenceFile(const std::string& path, StoredNumbers& numbers, std::string* error) {
  return readSequenceFile(*localFileSystem(), path, numbers, error);
}

LoadOutcome readSequenceFile(FileSystem& fs, const std::string& path, StoredNumbers& numbers,
                             std::string* error) {
  // Only a file that is not there means "no numbers yet". Anything else that stops the read (a
  // directory in its place, no permission, an I/O error) is a failure to report: taken for an
  // empty store, it would start the numbers again at 1 and reuse them.
  auto failed = [&](std::string_view op) {
    if (error != nullptr) *error = fmt::format("{} {}: {}", op, path, std::strerror(errno));
    return LoadOutcome::kFailed;
  };
  // Never through a symlink, and never blocked by a FIFO planted under the name.
  const int fd = fs.open(path, O_RDONLY | kStoreOpenFlags, 0);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? LoadOutcome::kMissing : failed("open");
  struct stat st {};
  if (fs.fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const bool directory = S_ISDIR(st.st_mode);
    fs.close(fd);
    if (directory) {
      errno = EISDIR;
      return failed("read");
    }
    if (error != nullptr) *error = fmt::format("open {}: not a regular file", path);
    return LoadOutcome::kFailed;
  }
  // The first line is all that is read; a file with no line end in its first 64 KiB holds no
  // pair of numbers, and reading on would only let a planted file fill memory.
  constexpr size_t kMaxLine = 64 * 1024;
  std::string line;
  char chunk[4096];
  for (;;) {
    ssize_t n = fs.read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      LoadOutcome outcome = failed("read");
      fs.close(fd);
      return outcome;
    }
    std::string_view got(chunk, static_cast<size_t>(n));
    const size_t nl = got.find('\n');
    line.append(got.substr(0, nl));
    if (n == 0 || nl != std::string_view::npos) break;
    if (line.size() > kMaxLine) {
      fs.close(fd);
      return LoadOutcome::kUnchanged;
    }
  }
  fs.close(fd);
  if (line.empty()) return LoadOutcome::kUnchanged;  // empty file, or an empty first line
  if (line.back() == '\r') line.pop_back();
  size_t colon = line.find(':');
  if (colon == std::string::npos || line.find(':', colon + 1) != std::string::npos)
    return LoadOutcome::kUnchanged;
  numbers.out = parseDecimalInt(std::string_view(line).substr(0, colon)).value_or(0);
  numbers.in = parseDecimalInt(std::string_view(line).substr(colon + 1)).value_or(0);
  return LoadOutcome::kLoaded;
}

}  // namespace fix
