// Error values carried across the engine's interfaces instead of exceptions: a code that a
// caller can act on and a message for people.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace fix {

// What kind of failure an error is; callers decide on the code, people read the message.
enum class ErrorCode {
  kNone,           // no error
  kTimeout,        // a deadline passed
  kClosed,         // the connection or the gateway is closed, or closing
  kRefused,        // the peer (or a proxy) said no: refused connection, rejected logon
  kProtocol,       // bytes that do not follow the protocol: FIX, TLS, SOCKS5, HTTP
  kConfiguration,  // a setting, a session name or a value from a caller that cannot be used
  kIO,             // the system failed an operation: files, sockets, threads
  kState,          // not now: the session is not in a state for this
};

std::string_view toString(ErrorCode code);

// An operation's outcome: either no error or a code with a message.
class [[nodiscard]] Error {
 public:
  Error() = default;
  static Error make(ErrorCode code, std::string message) { return Error(code, std::move(message)); }
  template <typename... Args>
  static Error format(ErrorCode code, fmt::format_string<Args...> f, Args&&... args) {
    return Error(code, fmt::format(f, std::forward<Args>(args)...));
  }
  // A failure that wraps `cause` into a sentence of its own keeps the cause's code (a logon
  // whose write timed out is still a time-out). The hint does not travel.
  template <typename... Args>
  static Error wrap(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
    return Error(cause.code(), fmt::format(f, std::forward<Args>(args)...));
  }

  // The same error with a hint: a sentence for a log line of its own after the one that
  // reports the error, saying what the failure means and what to check. The message stays as
  // it is, since callers wrap it into their own; an error made from this one does not keep
  // the hint.
  Error withHint(std::string hint) && {
    hint_ = std::move(hint);
    return std::move(*this);
  }

  explicit operator bool() const { return code_ != ErrorCode::kNone; }
  ErrorCode code() const { return code_; }
  const std::string& message() const { return message_; }
  // Empty when the message says enough.
  const std::string& hint() const { return hint_; }

 private:
  Error(ErrorCode code, std::string message) : code_(code), message_(std::move(message)) {
    if (code_ == ErrorCode::kNone) code_ = ErrorCode::kIO;  // a failure is never "no error"
  }
  ErrorCode code_ = ErrorCode::kNone;
  std::string message_;
  std::string hint_;
};

namespace detail {
[[noreturn]] inline void readFailedResult(const Error& err) {
  std::fprintf(stderr, "fixgw: the value of a failed result was read (%s)\n",
               err.message().c_str());
  std::abort();
}
}  // namespace detail

template <typename T>
class Result;

// The value half of a Result: there only when the result succeeded. Reading it from a failed
// result is a programming error and stops the process at once, rather than handing on an
// empty value as if it were a real one.
template <typename T>
class Checked {
 public:
  bool has_value() const { return value_.has_value(); }
  const T& get() const& {
    if (!value_) detail::readFailedResult(*err_);
    return *value_;
  }
  T& get() & {
    if (!value_) detail::readFailedResult(*err_);
    return *value_;
  }
  T&& get() && {
    if (!value_) detail::readFailedResult(*err_);
    return std::move(*value_);
  }
  const T& operator*() const& { return get(); }
  T& operator*() & { return get(); }
  const T& operator->() const { return get(); }  // for pointer-like values
  operator const T&() const& { return get(); }
  operator T&&() && { return std::move(*this).get(); }
  template <typename Stream>
  friend auto operator<<(Stream& os, const Checked& v) -> decltype(os << std::declval<const T&>()) {
    return os << v.get();
  }
  template <typename U>
  friend bool operator==(const Checked& a, const U& b) {
    return a.get() == b;
  }

 private:
  friend class Result<T>;
  std::optional<T> value_;
  const Error* err_ = nullptr;
};

// A value or an error, in the manner of std::expected: `err` can always be read, `value`
// only when `err` is empty.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T v) {
    value.value_ = std::move(v);
    link();
  }                                              // NOLINT: implicit
  Result(Error error) : err(std::move(error)) {  // NOLINT: implicit
    if (!err) err = Error::make(ErrorCode::kIO, "a result without a value or an error");
    link();
  }
  Result(const Result& other) : err(other.err), value(other.value) { link(); }
  Result(Result&& other) noexcept : err(std::move(other.err)), value(std::move(other.value)) {
    link();
  }
  Result& operator=(const Result& other) {
    err = other.err;
    value = other.value;
    link();
    return *this;
  }
  Result& operator=(Result&& other) noexcept {
    err = std::move(other.err);
    value = std::move(other.value);
    link();
    return *this;
  }

  bool ok() const { return !err; }

  Error err;
  Checked<T> value;

 private:
  void link() { value.err_ = &err; }
};

}  // namespace fix

template <>
struct fmt::formatter<fix::Error> : fmt::formatter<std::string_view> {
  auto format(const fix::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

template <typename T>
struct fmt::formatter<fix::Checked<T>> : fmt::formatter<T> {
  auto format(const fix::Checked<T>& v, format_context& ctx) const {
    return fmt::formatter<T>::format(v.get(), ctx);
  }
};
