// The process-wide logger: every line gets a local "YYYY/MM/DD HH:MM:SS " prefix, a line feed
// when it has none, and reaches standard error in a single write so lines never mix.
#pragma once

#include <functional>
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

 private:
  Logger() = default;
  struct Impl;
  Impl& impl();
};

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  Logger::instance().write(fmt::format(f, std::forward<Args>(args)...));
}

inline void logLine(std::string_view message) {
  Logger::instance().write(message);
}

}  // namespace fix
