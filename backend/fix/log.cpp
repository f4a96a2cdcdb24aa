#include "log.hpp"

#include <unistd.h>
#include <ctime>
#include <mutex>
#include <vector>

#include <cerrno>

#include "wire/peer_text.hpp"

namespace fix {

namespace {

// Lines kept beyond this are written out even inside a batch.
constexpr size_t kMaxKeptBytes = 256 * 1024;

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

struct Logger::Impl {
  // Guards the lines being written (pending, lineEnds, the prefix) and the sink; a line holds
  // it from its prefix to its line feed.
  std::mutex mu;
  // Held by the one thread writing lines out, taken before mu: lines are taken out of pending
  // and written while this is held, so that they reach their destination in the order they
  // were logged, while other threads go on logging into pending rather than waiting for the
  // write. The sink changes only with both held.
  std::mutex writeMu;
  Sink sink;
  // The prefix changes once a second; formatting it with localtime_r on every line would
  // take the time zone lock for nothing.
  std::time_t prefixSecond = -1;
  char prefix[32] = {};
  size_t prefixLen = 0;
  // Finished lines not yet written, in the order they were logged, then the line being
  // written; lineEnds marks where each finished line ends (a sink takes them one by one).
  std::string pending;
  std::vector<size_t> lineEnds;
  // The lines being written out by the holder of writeMu; they swap places with pending's, so
  // that neither buffer is allocated again.
  std::string writing;
  std::vector<size_t> writingEnds;

  // With writeMu held and mu held by `lock`: takes the pending lines and lets mu go.
  void takePendingLocked(std::unique_lock<std::mutex>& lock) {
    writing.swap(pending);
    writingEnds.swap(lineEnds);
    lock.unlock();
  }

  // With writeMu held: writes out the lines taken, to `to` (standard error when empty).
  void writeTaken(const Sink& to) {
    if (to) {
      size_t begin = 0;
      for (size_t end : writingEnds) {
        to(std::string_view(writing).substr(begin, end - begin));
        begin = end;
      }
    } else {
      writeAll(STDERR_FILENO, writing);
    }
    writing.clear();
    writingEnds.clear();
  }

  // Writes out every line logged so far. Called without mu; once it returns, every line
  // finished before the call has been written, by this thread or by the one that took it.
  void flush() {
    std::lock_guard writer(writeMu);
    std::unique_lock lock(mu);
    if (pending.empty()) return;
    takePendingLocked(lock);
    writeTaken(sink);
  }
};

Logger& Logger::instance() {
  static Logger logger;
  return logger;
}

Logger::Impl& Logger::impl() {
  static Impl impl;
  return impl;
}

Logger::Line::Line(bool keep) : text_(impl().pending), messageStart_(0), keep_(keep) {
  Impl& im = impl();
  std::time_t now = std::time(nullptr);
  im.mu.lock();
  if (now != im.prefixSecond) {
    std::tm tm{};
    localtime_r(&now, &tm);
    im.prefixLen = std::strftime(im.prefix, sizeof im.prefix, "%Y/%m/%d %H:%M:%S ", &tm);
    im.prefixSecond = now;
  }
  im.pending.append(im.prefix, im.prefixLen);
  messageStart_ = im.pending.size();
}

namespace {

constexpr std::string_view kEngineLine = "[FIX] ";

// The engine's lines are one event each, and many carry text a peer chose (a Reject's Text, a
// Logout's reason, an error quoting a proxy): a control byte among them is shown escaped, so no
// peer can end such a line early and write one of its own after it (none of the engine's own
// texts holds a control byte, nor ends in a line feed). Other lines (the console tool's, which
// may begin with a line feed on purpose) are written as given.
void escapeEngineLine(std::string& text, size_t messageStart) {
  const std::string_view message = std::string_view(text).substr(messageStart);
  if (message.substr(0, kEngineLine.size()) != kEngineLine) return;
  const size_t control = findControlByte(message);
  if (control == std::string_view::npos) return;
  const size_t first = messageStart + control;
  std::string rest = text.substr(first);
  text.resize(first);
  appendPeerText(text, rest);
}

}  // namespace

Logger::Line::~Line() {
  Impl& im = impl();
  escapeEngineLine(im.pending, messageStart_);
  if (im.pending.size() == messageStart_ || im.pending.back() != '\n') im.pending.push_back('\n');
  im.lineEnds.push_back(im.pending.size());
  // A sink (a capture in memory) gets every line at once: keeping lines saves system calls,
  // and a sink makes none.
  const bool writeNow = !keep_ || im.sink || im.pending.size() > kMaxKeptBytes;
  im.mu.unlock();
  if (writeNow) im.flush();
}

void Logger::write(std::string_view message) {
  Line line;
  line.text().append(message);
}

Logger::Sink Logger::setSink(Sink sink) {
  Impl& im = impl();
  std::lock_guard writer(im.writeMu);
  std::unique_lock lock(im.mu);
  Sink previous = std::move(im.sink);
  im.sink = std::move(sink);
  // Kept lines go where they were meant to go.
  im.takePendingLocked(lock);
  im.writeTaken(previous);
  return previous;
}

void LogBatch::flush() {
  Logger::impl().flush();
}

}  // namespace fix
