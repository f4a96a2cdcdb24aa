#include "store/gap_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "wire/message.hpp"

namespace fix {

namespace {

Error errnoError(std::string_view op, const std::string& path) {
  return Error::format(ErrorCode::kIO, "{} {}: {}", op, path, std::strerror(errno));
}

}  // namespace

GapFile::GapFile(std::string path, std::shared_ptr<FileSystem> fs)
    : path_(std::move(path)), fs_(std::move(fs)) {}

Error GapFile::load() {
  LockGuard lock(mu_);
  ranges_.clear();
  Result<OpenedFile> opened = openRegularFile(*fs_, path_, O_RDONLY);
  if (opened.err) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return opened.err;
  }
  const int fd = opened.value.get().fd;
  if (opened.value.get().size > static_cast<off_t>(kMaxFileBytes)) {
    fs_->close(fd);
    return Error::format(ErrorCode::kIO, "read {}: longer than {} bytes", path_, kMaxFileBytes);
  }
  std::string text(static_cast<size_t>(opened.value.get().size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = fs_->pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = errnoError("read", path_);
      fs_->close(fd);
      return e;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  fs_->close(fd);
  text.resize(got);
  // Lines that are not a range of sound numbers are passed over.
  std::vector<SeqRange> read;
  for (std::string_view rest = text; !rest.empty();) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const size_t dash = line.find('-');
    if (dash == std::string_view::npos) continue;
    std::optional<int64_t> first = parseDecimalInt(line.substr(0, dash));
    std::optional<int64_t> last = parseDecimalInt(line.substr(dash + 1));
    if (first && last && isSoundSeqNum(*first) && isSoundSeqNum(*last) && *first <= *last)
      read.push_back({*first, *last});
  }
  for (SeqRange r : read) (void)addLocked(r);  // merged and bounded as any gap
  return {};
}

Error GapFile::add(SeqRange gap) {
  LockGuard lock(mu_);
  return addLocked(gap) ? saveLocked() : Error{};
}

bool GapFile::addLocked(SeqRange gap) {
  if (gap.empty()) return false;
  const std::vector<SeqRange> before = ranges_;
  ranges_.push_back(gap);
  std::sort(ranges_.begin(), ranges_.end(),
            [](SeqRange a, SeqRange b) { return a.first < b.first; });
  // Overlapping or adjacent ranges become one.
  std::vector<SeqRange> merged;
  for (SeqRange r : ranges_) {
    if (!merged.empty() && r.first <= merged.back().last + 1) {
      merged.back().last = std::max(merged.back().last, r.last);
    } else {
      merged.push_back(r);
    }
  }
  while (merged.size() > kMaxRanges) {
    size_t closest = 0;
    for (size_t i = 1; i + 1 < merged.size(); ++i)
      if (merged[i + 1].first - merged[i].last < merged[closest + 1].first - merged[closest].last)
        closest = i;
    merged[closest].last = merged[closest + 1].last;
    merged.erase(merged.begin() + static_cast<std::ptrdiff_t>(closest) + 1);
  }
  ranges_ = std::move(merged);
  return before.size() != ranges_.size() ||
         !std::equal(before.begin(), before.end(), ranges_.begin(),
                     [](SeqRange a, SeqRange b) { return a.first == b.first && a.last == b.last; });
}

bool GapFile::removeLocked(SeqRange filled) {
  if (filled.empty()) return false;
  std::vector<SeqRange> left;
  bool changed = false;
  for (SeqRange r : ranges_) {
    if (r.last < filled.first || r.first > filled.last) {
      left.push_back(r);
      continue;
    }
    changed = true;
    if (r.first < filled.first) left.push_back({r.first, filled.first - 1});
    if (r.last > filled.last) left.push_back({filled.last + 1, r.last});
  }
  ranges_ = std::move(left);
  return changed;
}

Error GapFile::fill(SeqRange filled) {
  LockGuard lock(mu_);
  const size_t before = ranges_.size();
  if (!removeLocked(filled)) return {};
  // A resend arrives one message at a time: a range that only shrinks is not saved each time,
  // since a file that still names a few numbers that came only asks for them again. A range
  // gone or split is.
  return ranges_.size() != before ? saveLocked() : Error{};
}

Error GapFile::settleBelow(int64_t seqNum) {
  LockGuard lock(mu_);
  return removeLocked({1, seqNum - 1}) ? saveLocked() : Error{};
}

Error GapFile::clear() {
  LockGuard lock(mu_);
  if (ranges_.empty()) return {};
  ranges_.clear();
  return saveLocked();
}

std::vector<SeqRange> GapFile::ranges() const {
  LockGuard lock(mu_);
  return ranges_;
}

Error GapFile::saveLocked() {
  // No gaps, no file: a session that never missed a message has none.
  if (ranges_.empty()) {
    if (fs_->unlink(path_) != 0 && errno != ENOENT) return errnoError("unlink", path_);
    return {};
  }
  std::string text;
  for (SeqRange r : ranges_) text += fmt::format("{}-{}\n", r.first, r.last);
  // A new file of our own, renamed over the old one: a reader never sees half a list, and a
  // link planted under either name is replaced, never followed.
  const std::string tmp = path_ + ".tmp";
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL;
  Result<OpenedFile> opened = openRegularFile(*fs_, tmp, kFlags, 0644);
  if (opened.err && errno == EEXIST && fs_->unlink(tmp) == 0)
    opened = openRegularFile(*fs_, tmp, kFlags, 0644);
  if (opened.err) return opened.err;
  const int fd = opened.value.get().fd;
  std::string_view left = text;
  while (!left.empty()) {
    const ssize_t n = fs_->write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      Error e = errnoError("write", tmp);
      fs_->close(fd);
      fs_->unlink(tmp);
      return e;
    }
    left.remove_prefix(static_cast<size_t>(n));
  }
  fs_->close(fd);
  if (fs_->rename(tmp, path_) != 0) {
    Error e = errnoError("rename", tmp);
    fs_->unlink(tmp);
    return e;
  }
  return {};
}

}  // namespace fix
