#include "log.hpp"

#include <unistd.h>
#include <ctime>
#include <mutex>

#include <cerrno>

namespace fix {

struct Logger::Impl {
  std::mutex mu;
  Sink sink;
  // The prefix changes once a second; formatting it with localtime_r on every line would
  // take the time zone lock for nothing.
  std::time_t prefixSecond = -1;
  char prefix[32] = {};
  size_t prefixLen = 0;
  std::string line;
};

Logger& Logger::instance() {
  static Logger logger;
  return logger;
}

Logger::Impl& Logger::impl() {
  static Impl impl;
  return impl;
}

static void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void Logger::write(std::string_view message) {
  Impl& im = impl();
  std::time_t now = std::time(nullptr);
  std::lock_guard lock(im.mu);
  if (now != im.prefixSecond) {
    std::tm tm{};
    localtime_r(&now, &tm);
    im.prefixLen = std::strftime(im.prefix, sizeof im.prefix, "%Y/%m/%d %H:%M:%S ", &tm);
    im.prefixSecond = now;
  }
  im.line.assign(im.prefix, im.prefixLen);
  im.line.append(message);
  if (message.empty() || message.back() != '\n') im.line.push_back('\n');
  if (im.sink) {
    im.sink(im.line);
  } else {
    writeAll(STDERR_FILENO, im.line);
  }
}

Logger::Sink Logger::setSink(Sink sink) {
  Impl& im = impl();
  std::lock_guard lock(im.mu);
  Sink previous = std::move(im.sink);
  im.sink = std::move(sink);
  return previous;
}

}  // namespace fix
