// Error values carried across the engine's interfaces instead of exceptions.
#pragma once

#include <string>
#include <utility>

#include <fmt/format.h>

namespace fix {

// An operation's outcome: either "no error" or a formatted message.
class [[nodiscard]] Error {
 public:
  Error() = default;
  static Error make(std::string message) { return Error(std::move(message)); }
  template <typename... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // The same error with a hint: a sentence for a log line of its own after the one that
  // reports the error, saying what the failure means and what to check. The message stays as
  // it is, since callers wrap it into their own and tests compare it; an error made from this
  // one by format() does not keep the hint.
  Error withHint(std::string hint) && {
    hint_ = std::move(hint);
    return std::move(*this);
  }

  explicit operator bool() const { return failed_; }
  const std::string& message() const { return message_; }
  // Empty when the message says enough.
  const std::string& hint() const { return hint_; }

 private:
  explicit Error(std::string message) : failed_(true), message_(std::move(message)) {}
  bool failed_ = false;
  std::string message_;
  std::string hint_;
};

// A value or an error; `value` is meaningful only when `err` is empty.
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

}  // namespace fix

template <>
struct fmt::formatter<fix::Error> : fmt::formatter<std::string_view> {
  auto format(const fix::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
