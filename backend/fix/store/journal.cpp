#include "store/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "wire/framing.hpp"
#include "wire/message.hpp"

namespace fix {

namespace {

constexpr size_t kWindow = 64 * 1024;

Error errnoError(std::string_view op, const std::string& path) {
  return Error::format(ErrorCode::kIO, "{} {}: {}", op, path, std::strerror(errno));
}

// The number before the bar of a line, when the line has one.
std::optional<int64_t> lineNumber(std::string_view line, std::string_view* rest) {
  const size_t bar = line.find('|');
  if (bar == std::string_view::npos || bar == 0) return std::nullopt;
  for (char c : line.substr(0, bar))
    if (c < '0' || c > '9') return std::nullopt;
  std::optional<int64_t> seq = parseDecimalInt(line.substr(0, bar));
  if (seq) *rest = line.substr(bar + 1);
  return seq;
}

// A Logon that starts the numbers again: everything journaled before it belongs to an earlier
// numbering.
bool startsNumbering(std::string_view msg) {
  return extractTag(msg, "35") == "A" && containsTag(msg, "141", "Y");
}

}  // namespace

std::string journalLine(int64_t seqNum, std::string_view msg) {
  std::string line = fmt::format("{}|", seqNum);
  line.reserve(line.size() + msg.size() * 2);
  size_t pos = 0;
  while (pos < msg.size()) {
    size_t end = msg.find(SOH, pos);
    size_t fieldEnd = end == std::string_view::npos ? msg.size() : end + 1;
    std::string_view field = msg.substr(pos, fieldEnd - pos);
    if (field.substr(0, 4) != "554=") {
      for (char c : field) {
        if (c == SOH)
          line.append("^A");
        else
          line.push_back(c);
      }
    }
    pos = fieldEnd;
  }
  line.push_back('\n');
  return line;
}

std::optional<std::string> journaledMessage(int64_t seqNum, std::string_view caretText) {
  std::string msg;
  msg.reserve(caretText.size());
  for (size_t i = 0; i < caretText.size(); ++i) {
    if (caretText[i] == '^' && i + 1 < caretText.size() && caretText[i + 1] == 'A') {
      msg.push_back(SOH);
      ++i;
    } else {
      msg.push_back(caretText[i]);
    }
  }
  const MessageView view(msg);
  if (!view.complete() || view.text().size() != msg.size() || view.validate()) return std::nullopt;
  if (parseDecimalInt(view.field("34")) != seqNum) return std::nullopt;
  return msg;
}

MessageJournal::MessageJournal(std::string path, std::shared_ptr<FileSystem> fs,
                               std::chrono::nanoseconds lookInterval)
    : path_(std::move(path)), fs_(std::move(fs)), lookInterval_(lookInterval) {}

MessageJournal::~MessageJournal() {
  closeLocked();
}

void MessageJournal::closeLocked() {
  if (fd_ >= 0) fs_->close(fd_);
  fd_ = -1;
  window_.clear();
}

Error MessageJournal::openLocked(bool create) {
  closeLocked();
  const int flags = O_RDWR | O_APPEND | (create ? O_CREAT : 0);
  Result<OpenedFile> opened = openRegularFile(*fs_, path_, flags, 0644);
  if (opened.err) return opened.err;
  fd_ = opened.value.get().fd;
  end_ = static_cast<uint64_t>(opened.value.get().size);
  lastLook_ = std::chrono::steady_clock::now();
  return {};
}

bool MessageJournal::nameMovedLocked() {
  struct statx byName {};
  struct statx open {};
  if (fs_->statx(AT_FDCWD, path_, AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO,
                 &byName) != 0)
    return true;
  if (fs_->statx(fd_, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_INO, &open) != 0) return true;
  return !S_ISREG(byName.stx_mode) || byName.stx_ino != open.stx_ino ||
         byName.stx_dev_major != open.stx_dev_major || byName.stx_dev_minor != open.stx_dev_minor;
}

void MessageJournal::remember(int64_t seqNum, uint64_t offset) {
  if (index_.empty() || seqNum > index_.back().seqNum) {
    index_.push_back({seqNum, offset});
    return;
  }
  // Only a file written before numbers were kept from reuse holds a number again: its later
  // line is what the counterparty saw last.
  auto at = std::lower_bound(index_.begin(), index_.end(), seqNum,
                             [](const Entry& e, int64_t n) { return e.seqNum < n; });
  if (at != index_.end() && at->seqNum == seqNum) {
    at->offset = offset;
  } else {
    index_.insert(at, {seqNum, offset});
  }
}

Result<MessageJournal::ReadBack> MessageJournal::load() {
  index_.clear();
  ReadBack back;
  if (Error e = openLocked(false)) {
    if (errno == ENOENT || errno == ENOTDIR) return back;
    return e;
  }
  back.found = true;
  std::string chunk(kWindow, '\0');
  std::string line;
  bool skipping = false;  // inside a line too long to be ours
  uint64_t lineStart = 0;
  uint64_t offset = 0;
  for (;;) {
    const ssize_t n = fs_->pread(fd_, chunk.data(), chunk.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = errnoError("read", path_);
      index_.clear();
      closeLocked();
      return e;
    }
    if (n == 0) break;
    std::string_view got(chunk.data(), static_cast<size_t>(n));
    while (!got.empty()) {
      const size_t nl = got.find('\n');
      const std::string_view piece = got.substr(0, nl);
      if (!skipping) line.append(piece);
      if (line.size() > kMaxLine) {
        skipping = true;
        line.clear();
      }
      if (nl == std::string_view::npos) break;
      std::string_view rest;
      if (!skipping) {
        if (std::optional<int64_t> seq = lineNumber(line, &rest)) {
          if (std::optional<std::string> msg = journaledMessage(*seq, rest)) {
            if (startsNumbering(*msg)) index_.clear();
            remember(*seq, lineStart);
          }
        }
      }
      skipping = false;
      line.clear();
      lineStart = offset + static_cast<uint64_t>(piece.data() - chunk.data()) + nl + 1;
      got.remove_prefix(nl + 1);
    }
    offset += static_cast<uint64_t>(n);
  }
  // A line without its line feed is a write cut short (a full disk, a crash in the write): its
  // message never reached the wire, and the next line must not be glued to it.
  midLine_ = false;
  if (lineStart < offset) {
    if (fs_->ftruncate(fd_, static_cast<off_t>(lineStart)) == 0) {
      back.cutBytes = offset - lineStart;
      offset = lineStart;
    } else {
      midLine_ = true;
    }
  }
  end_ = offset;
  back.highest = highest();
  back.messages = index_.size();
  return back;
}

Error MessageJournal::append(int64_t seqNum, std::string_view msg) {
  const auto now = std::chrono::steady_clock::now();
  if (fd_ >= 0 && now - lastLook_ >= lookInterval_) {
    lastLook_ = now;
    // A journal removed (a store wiped) or replaced is never written through its old
    // descriptor, nor followed where a link now points: the name is opened anew, and what the
    // old file held can no longer be found by its offsets.
    if (nameMovedLocked()) {
      closeLocked();
      index_.clear();
    }
  }
  if (fd_ < 0) {
    if (Error e = openLocked(true)) return e;
    // A file that does not end its last line (a cut that failed) gets the line feed first.
    char last = '\n';
    midLine_ =
        end_ > 0 && fs_->pread(fd_, &last, 1, static_cast<off_t>(end_ - 1)) == 1 && last != '\n';
  }
  std::string line = journalLine(seqNum, msg);
  const bool glued = midLine_;
  if (glued) line.insert(line.begin(), '\n');
  std::string_view left = line;
  while (!left.empty()) {
    const ssize_t n = fs_->write(fd_, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      Error e = errnoError("write", path_);
      // Cut back what part of the line went in; when even that fails, the next line ends the
      // partial one before its own.
      if (left.size() != line.size()) {
        if (fs_->ftruncate(fd_, static_cast<off_t>(end_)) == 0) {
          midLine_ = glued;
        } else {
          end_ += line.size() - left.size();
          midLine_ = true;
        }
      }
      window_.clear();
      return e;
    }
    left.remove_prefix(static_cast<size_t>(n));
  }
  midLine_ = false;
  remember(seqNum, end_ + (glued ? 1 : 0));
  end_ += line.size();
  return {};
}

std::optional<std::string_view> MessageJournal::lineAt(uint64_t offset) {
  auto inWindow = [&]() -> std::optional<std::string_view> {
    if (offset < windowOffset_ || offset >= windowOffset_ + window_.size()) return std::nullopt;
    std::string_view rest = std::string_view(window_).substr(offset - windowOffset_);
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    return rest.substr(0, nl);
  };
  if (auto line = inWindow()) return line;
  if (fd_ < 0 && openLocked(false)) return std::nullopt;
  // Read from the line on, growing the window until it holds the whole line.
  for (size_t size = kWindow; size <= 2 * kMaxLine; size *= 2) {
    window_.resize(size);
    size_t got = 0;
    while (got < size) {
      const ssize_t n =
          fs_->pread(fd_, window_.data() + got, size - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    window_.resize(got);
    windowOffset_ = offset;
    if (auto line = inWindow()) return line;
    if (got < size) break;  // the end of the file, and no line feed
  }
  window_.clear();
  return std::nullopt;
}

std::optional<std::string> MessageJournal::message(int64_t seqNum) {
  auto at = std::lower_bound(index_.begin(), index_.end(), seqNum,
                             [](const Entry& e, int64_t n) { return e.seqNum < n; });
  if (at == index_.end() || at->seqNum != seqNum) return std::nullopt;
  std::optional<std::string_view> line = lineAt(at->offset);
  std::string_view rest;
  if (!line || lineNumber(*line, &rest) != seqNum) return std::nullopt;
  return journaledMessage(seqNum, rest);
}

void MessageJournal::forEach(const std::function<void(int64_t seqNum, std::string_view msgType,
                                                      std::string_view msg)>& visit) {
  for (size_t i = 0; i < index_.size(); ++i) {
    const int64_t seqNum = index_[i].seqNum;
    if (std::optional<std::string> msg = message(seqNum))
      visit(seqNum, extractTag(*msg, "35"), *msg);
  }
}

}  // namespace fix
