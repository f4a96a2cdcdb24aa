// The process-wide logger: every line gets a local "YYYY/MM/DD HH:MM:SS " prefix, a line feed
// when it has none, and reaches standard error in a single write so lines never mix.
#pragma once

#include <functional>
#include <iterator>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace fix {

class Logger {
 public:
  // Receives each finished line (prefix and line feed included).
  using Sink = std::function<void(std::string_view line)>;

  static Logger& instance();

  void write(std::string_view message);
  // Replaces the destination of lines (standard error by default); returns the previous one.
  // An empty sink restores standard error.
  Sink setSink(Sink sink);

  // One line being written, straight into a buffer: the constructor writes the prefix, the
  // caller appends the message to text(), and the destructor adds the line feed when missing.
  // A line that is not kept is written into the logger's buffer under its lock (held from the
  // constructor to the destructor), and then every line so far is written out (other threads
  // log on meanwhile). A kept line (a batch's) goes into its thread's own buffer and takes no
  // lock at all, so that threads logging through batches never wait for each other's
  // formatting. A line costs no string of its own. Nothing that logs may run while a Line is
  // open.
  class Line {
   public:
    Line() : Line(false) {}
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    std::string& text() { return text_; }

   private:
    friend class LogBatch;
    // A kept line stays in its thread's buffer until a batch flushes it or the thread writes a
    // line that is not kept.
    explicit Line(bool keep);
    std::string& text_;
    size_t messageStart_;
    bool keep_;
  };

 private:
  friend class LogBatch;
  Logger() = default;
  struct Impl;
  static Impl& impl();
};

// Lines written together: the lines a thread logs through a batch are kept, in order, in that
// thread's own buffer, and reach standard error with one write at flush() (and at the
// destructor). A line the same thread logs without a batch first writes out the kept ones, and
// so does a growing backlog, so every line reaches standard error whole and each thread's in
// the order it logged them; only the moment moves. Another thread's line does not wait for
// them: it goes out at once, before kept lines logged earlier elsewhere. A session's reader
// logs the lines of one read this way and flushes before it can wait on anything (the next
// read, a lock, the network, a full queue), so a line that another thread logs because of what
// the reader did still comes after the reader's lines. While a sink is set (a capture in
// memory), lines are handed to it at once.
class LogBatch {
 public:
  LogBatch() = default;
  ~LogBatch() { flush(); }
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;

  // One kept line being written (see Logger::Line).
  Logger::Line line() { return Logger::Line(true); }
  template <typename... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) {
    Logger::Line l = line();
    fmt::format_to(std::back_inserter(l.text()), f, std::forward<Args>(args)...);
  }
  void flush();
};

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  Logger::Line line;
  fmt::format_to(std::back_inserter(line.text()), f, std::forward<Args>(args)...);
}

inline void logLine(std::string_view message) {
  Logger::instance().write(message);
}

}  // namespace fix
