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

  // One line being written, straight into the logger's buffer: the constructor takes the
  // logger's lock and writes the prefix, the caller appends the message to text(), and the
  // destructor adds the line feed when missing, lets the lock go and then, unless the line is
  // kept, writes out every line so far (other threads log on meanwhile). A line costs no
  // string of its own. Nothing that logs may run while a Line is open.
  class Line {
   public:
    Line() : Line(false) {}
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    std::string& text() { return text_; }

   private:
    friend class LogBatch;
    // A kept line stays in the logger's buffer until a batch flushes it or a line that is not
    // kept is written.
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

// Lines written together: the lines logged through a batch are kept, in order, and reach
// standard error with one write at flush() (and at the destructor). A line logged without a
// batch, by any thread, first writes out the kept ones, and so does a growing backlog, so every
// line still reaches standard error whole and in the order in which it was logged; only the
// moment moves. A session's reader logs the lines of one read this way and flushes before it
// can wait on anything (the next read, a lock, the network, a full queue). While a sink is set
// (a capture in memory), lines are handed to it at once.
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
