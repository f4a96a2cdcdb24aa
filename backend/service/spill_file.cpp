/*
 * Keeps bus messages in a file so that they survive a restart, and hands them back in the order
 * they came. open() finds the end of the whole entries and sets size_; append() writes there,
 * read() goes no further, and clear() puts it back to 0. size_ moves forward only after the data
 * is synced, so a failed write never counts as content. Nothing here locks: SessionLane calls
 * append(), read() and clear() with its own mutex held.
 */
#include "spill_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log.hpp"

namespace fix::service {

namespace {

// Entry: u32 body length, u32 FNV-1a of the body, then the body: u32 subject length, u32
// Msg-Id length, the subject, the Msg-Id, the payload.
constexpr size_t kHeader = 8;
// 64 MiB. A longer length in a header is taken as damage before a buffer of that size is
// allocated.
constexpr uint32_t kMaxBody = 64u << 20;

uint32_t fnv1a(const char* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) {
    // Without the cast a signed char above 127 would be sign-extended and change the hash.
    h ^= static_cast<unsigned char>(p[i]);
    h *= 16777619u;
  }
  return h;
}
void putU32(std::string& out, uint32_t v) {
  out.append(reinterpret_cast<const char*>(&v), 4);
}
uint32_t getU32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// A subject of 5 bytes, a Msg-Id of 3 and a payload of 10 make a body of 26 and an entry of 34.
std::string entryOf(const BusMessage& m) {
  std::string body;
  putU32(body, static_cast<uint32_t>(m.subject.size()));
  putU32(body, static_cast<uint32_t>(m.msgId.size()));
  body.append(m.subject).append(m.msgId).append(m.payload);
  std::string entry;
  putU32(entry, static_cast<uint32_t>(body.size()));
  putU32(entry, fnv1a(body.data(), body.size()));
  return entry + body;
}

bool readAt(int fd, char* buf, size_t n, int64_t offset) {
  size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd, buf + done, n - done, offset + static_cast<int64_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// The entry at `offset`, when it is whole and intact.
std::optional<BusMessage> entryAt(int fd, int64_t offset, int64_t size, int64_t& next) {
  if (size - offset < static_cast<int64_t>(kHeader)) return std::nullopt;
  char header[kHeader];
  if (!readAt(fd, header, kHeader, offset)) return std::nullopt;
  const uint32_t len = getU32(header);
  if (len < 8 || len > kMaxBody || size - offset - static_cast<int64_t>(kHeader) < len)
    return std::nullopt;
  std::string body(len, '\0');
  if (!readAt(fd, body.data(), len, offset + static_cast<int64_t>(kHeader))) return std::nullopt;
  if (fnv1a(body.data(), len) != getU32(header + 4)) return std::nullopt;
  const uint32_t subjectLen = getU32(body.data()), idLen = getU32(body.data() + 4);
  // Added in 64 bits: in 32, lengths of 4294967295 and 2 would wrap to 1 and pass.
  if (static_cast<uint64_t>(subjectLen) + idLen > len - 8) return std::nullopt;
  BusMessage m;
  m.subject = body.substr(8, subjectLen);
  m.msgId = body.substr(8 + subjectLen, idLen);
  m.payload = body.substr(8 + subjectLen + idLen);
  next = offset + static_cast<int64_t>(kHeader) + len;
  return m;
}

}  // namespace

SpillFile::~SpillFile() {
  if (fd_ >= 0) ::close(fd_);
}

Error SpillFile::open(const std::string& path, int64_t maxBytes) {
  path_ = path;
  maxBytes_ = maxBytes;
  // O_NOFOLLOW refuses a symbolic link at the end of the path; other special files are turned away
  // by the check below. The mode 0600 counts only when the file is created.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd_ < 0) return Error::format(ErrorCode::kIO, "cannot open {}: {}", path, strerror(errno));
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    return Error::format(ErrorCode::kIO, "{} is not a regular file", path);
  }
  // What a crash left: whole entries are kept, anything behind the last one goes.
  int64_t offset = 0, next = 0;
  while (entryAt(fd_, offset, st.st_size, next)) offset = next;
  // With entries of 34 bytes, a file of 100 keeps 68 and loses 32. The scan ends at the first
  // entry that fails its checks, so whole entries behind a damaged one go too.
  if (offset != st.st_size) {
    fix::logf("[BUS] Spill file {}: dropping {} bytes behind its last whole entry", path,
              st.st_size - offset);
    if (::ftruncate(fd_, offset) != 0 || ::fsync(fd_) != 0)
      return Error::format(ErrorCode::kIO, "cannot truncate {}: {}", path, strerror(errno));
  }
  size_ = offset;
  return {};
}

Result<size_t> SpillFile::append(const std::vector<BusMessage>& messages, size_t first) {
  std::string out;
  size_t taken = first;
  for (; taken < messages.size(); ++taken) {
    std::string entry = entryOf(messages[taken]);
    // Stops at the first entry that does not fit, without trying smaller ones behind it, which
    // keeps the order. With a limit of 100, size_ 34 and entries of 34, one is taken (68) and the
    // second (102) is not.
    if (size_ + static_cast<int64_t>(out.size() + entry.size()) > maxBytes_) break;
    out += entry;
  }
  if (out.empty()) return size_t{0};
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t w =
        ::pwrite(fd_, out.data() + done, out.size() - done, size_ + static_cast<int64_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      const int err = errno;
      // A part written is no entry: cut it off again, so the file holds whole entries only.
      (void)::ftruncate(fd_, size_);
      return Error::format(ErrorCode::kIO, "cannot write {}: {}", path_, strerror(err));
    }
    done += static_cast<size_t>(w);
  }
  if (::fdatasync(fd_) != 0) {
    // Saved first, since ftruncate may overwrite errno.
    const int err = errno;
    (void)::ftruncate(fd_, size_);
    return Error::format(ErrorCode::kIO, "cannot sync {}: {}", path_, strerror(err));
  }
  size_ += static_cast<int64_t>(out.size());
  return taken - first;
}

Result<std::vector<BusMessage>> SpillFile::read(int64_t offset, size_t max, int64_t& next) const {
  std::vector<BusMessage> out;
  next = offset;
  while (out.size() < max) {
    int64_t after = 0;
    std::optional<BusMessage> m = entryAt(fd_, next, size_, after);
    if (!m) break;
    out.push_back(std::move(*m));
    next = after;
  }
  // Fewer than max is right only at the end of the file; stopping earlier means an entry could not
  // be read whole.
  if (out.size() < max && next != size_)
    return Error::format(ErrorCode::kIO, "cannot read {} at {}", path_, next);
  return out;
}

Error SpillFile::clear() {
  if (::ftruncate(fd_, 0) != 0 || ::fsync(fd_) != 0)
    return Error::format(ErrorCode::kIO, "cannot empty {}: {}", path_, strerror(errno));
  size_ = 0;
  return {};
}

}  // namespace fix::service
