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
  // destructor adds the line feed when missing, hands the line on and lets the lock go. A
  // line costs no string of its own. Nothing that logs may run while a Line is open.
  class Line {
   public:
    Line();
    ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    std::string& text() { return text_; }

   private:
    std::string& text_;
    size_t messageStart_;
  };

 private:
  friend class LogBatch;
  friend void flushLogBatch();
  Logger() = default;
  struct Impl;
  static Impl& impl();
};

// Lets the thread that creates it hand its lines to standard error in bulk: while it lives,
// that thread's lines are kept, in order, and written together with one write by flush() (and
// by the destructor). A line of any other thread first writes the kept ones out, and so does a
// growing backlog, so every line still reaches standard error whole and in the order in which
// it was logged; only the moment moves. A session's reader keeps the lines of one read this
// way and flushes before it can wait on anything (the next read, a lock, the network, a full
// queue). While a sink is set (a capture in memory), lines are handed to it at once.
class LogBatch {
 public:
  LogBatch();
  ~LogBatch();
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;
  void flush();
};

// Writes out the lines the calling thread keeps in a LogBatch, if any.
void flushLogBatch();

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  Logger::Line line;
  fmt::format_to(std::back_inserter(line.text()), f, std::forward<Args>(args)...);
}

inline void logLine(std::string_view message) {
  Logger::instance().write(message);
}

}  // namespace fix
