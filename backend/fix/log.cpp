#include "log.hpp"

#include <unistd.h>
#include <atomic>
#include <ctime>
#include <mutex>
#include <vector>

#include <cerrno>

#include "wire/peer_text.hpp"

namespace fix {

namespace {

// A thread's kept lines beyond this are written out even inside a batch.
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

// Hands the lines of `text` (each ending at one of `ends`) to `to`, or writes them to standard
// error with one write when it is empty.
void writeLines(const Logger::Sink& to, std::string_view text, const std::vector<size_t>& ends) {
  if (!to) return writeAll(STDERR_FILENO, text);
  size_t begin = 0;
  for (size_t end : ends) {
    to(text.substr(begin, end - begin));
    begin = end;
  }
}

// The prefix changes once a second; formatting it with localtime_r on every line would take
// the time zone lock for nothing. Each thread keeps its own, so that no lock guards it.
void appendPrefix(std::string& to) {
  struct Prefix {
    std::time_t second = -1;
    char text[32] = {};
    size_t size = 0;
  };
  thread_local Prefix prefix;
  const std::time_t now = std::time(nullptr);
  if (now != prefix.second) {
    std::tm tm{};
    localtime_r(&now, &tm);
    prefix.size = std::strftime(prefix.text, sizeof prefix.text, "%Y/%m/%d %H:%M:%S ", &tm);
    prefix.second = now;
  }
  to.append(prefix.text, prefix.size);
}

// The lines this thread logged through a batch and has not written out yet, in order; ends
// marks where each one ends. Only a batch keeps lines, and it writes them out when it goes, so
// a thread never ends with some.
struct KeptLines {
  std::string text;
  std::vector<size_t> ends;
};

KeptLines& keptLines() {
  thread_local KeptLines kept;
  return kept;
}

}  // namespace

struct Logger::Impl {
  // Guards the lines being written without a batch (pending, lineEnds) and the sink; such a
  // line holds it from its prefix to its line feed.
  std::mutex mu;
  // Held by the one thread writing lines out, taken before mu: lines are taken out of pending
  // (or out of a thread's kept ones) and written while this is held, so that they reach their
  // destination in the order they were taken, while other threads go on logging rather than
  // waiting for the write. The sink changes only with both held.
  std::mutex writeMu;
  Sink sink;
  // Whether a sink is set, read without mu by a thread finishing a kept line.
  std::atomic<bool> hasSink{false};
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
    writeLines(to, writing, writingEnds);
    writing.clear();
    writingEnds.clear();
  }

  // Writes out every line logged so far without a batch. Called without mu; once it returns,
  // every such line finished before the call has been written, by this thread or by the one
  // that took it.
  void flush() {
    std::lock_guard writer(writeMu);
    std::unique_lock lock(mu);
    if (pending.empty()) return;
    takePendingLocked(lock);
    writeTaken(sink);
  }

  // With mu held: this thread's kept lines join the pending ones, ahead of the line it is about
  // to write without a batch.
  void takeKeptLocked(KeptLines& kept) {
    const size_t base = pending.size();
    pending.append(kept.text);
    for (size_t end : kept.ends) lineEnds.push_back(base + end);
    kept.text.clear();
    kept.ends.clear();
  }

  // Writes out this thread's kept lines, behind the lines without a batch finished so far.
  void flushKept(KeptLines& kept) {
    if (kept.text.empty()) return;
    std::lock_guard writer(writeMu);
    std::unique_lock lock(mu);
    if (pending.empty()) {
      lock.unlock();
      // The sink cannot change while writeMu is held.
      writeLines(sink, kept.text, kept.ends);
      kept.text.clear();
      kept.ends.clear();
      return;
    }
    takeKeptLocked(kept);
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

Logger::Line::Line(bool keep)
    : text_(keep ? keptLines().text : impl().pending), messageStart_(0), keep_(keep) {
  if (!keep) {
    Impl& im = impl();
    im.mu.lock();
    KeptLines& kept = keptLines();
    if (!kept.text.empty()) im.takeKeptLocked(kept);
  }
  appendPrefix(text_);
  messageStart_ = text_.size();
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
  escapeEngineLine(text_, messageStart_);
  if (text_.size() == messageStart_ || text_.back() != '\n') text_.push_back('\n');
  Impl& im = impl();
  if (!keep_) {
    im.lineEnds.push_back(im.pending.size());
    im.mu.unlock();
    im.flush();
    return;
  }
  KeptLines& kept = keptLines();
  kept.ends.push_back(kept.text.size());
  // A sink (a capture in memory) gets every line at once: keeping lines saves system calls,
  // and a sink makes none.
  if (im.hasSink.load(std::memory_order_relaxed) || kept.text.size() > kMaxKeptBytes)
    im.flushKept(kept);
}

void Logger::write(std::string_view message) {
  Line line;
  line.text().append(message);
}

Logger::Sink Logger::setSink(Sink sink) {
  Impl& im = impl();
  std::lock_guard writer(im.writeMu);
  std::unique_lock lock(im.mu);
  // This thread's kept lines and the lines written so far without a batch go where they were
  // meant to go; other threads' kept lines go wherever lines go when they are flushed.
  im.takeKeptLocked(keptLines());
  Sink previous = std::move(im.sink);
  im.sink = std::move(sink);
  im.hasSink.store(static_cast<bool>(im.sink), std::memory_order_relaxed);
  im.takePendingLocked(lock);
  im.writeTaken(previous);
  return previous;
}

void LogBatch::flush() {
  Logger::impl().flushKept(keptLines());
}

}  // namespace fix
