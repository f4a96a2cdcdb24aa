// The session's request counter and its file, and the ClOrdIDs it has sent.
#include "orders/order_ids.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "store/whole_file.hpp"

namespace fix {

namespace {

// The counter file holds one decimal number and a line end; anything longer is not one.
constexpr size_t kMaxCounterBytes = 64;

}  // namespace

RequestIDSource::RequestIDSource(std::string sessionID, std::string path,
                                 std::shared_ptr<FileSystem> fs)
    : sessionID_(std::move(sessionID)), path_(std::move(path)), fs_(std::move(fs)) {}

Error RequestIDSource::reserveLocked() {
  if (!loaded_) {
    Result<std::optional<std::string>> read = readWholeFile(*fs_, path_, kMaxCounterBytes);
    if (read.err) return Error::wrap(read.err, "cannot read {}", read.err);
    reserved_ = 0;
    if (const std::optional<std::string>& found = *read.value) {
      std::string_view text = *found;
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
      int64_t value = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec != std::errc() || end != text.data() + text.size() || value < 0)
        return Error::format(ErrorCode::kIO,
                             "cannot read {}: not a request counter; remove it only when no "
                             "request of this session may still be live",
                             path_);
      reserved_ = value;
    }
    last_ = reserved_;
    loaded_ = true;
  }
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (reserved_ == kMax)
    return Error::format(ErrorCode::kState,
                         "request counter exhausted in {}: every number up to {} may have been "
                         "used",
                         path_, kMax);
  const int64_t upTo = reserved_ > kMax - kBlock ? kMax : reserved_ + kBlock;
  if (Error e = replaceWholeFile(*fs_, path_, fmt::format("{}\n", upTo)))
    return Error::wrap(e, "cannot save {}", e);
  reserved_ = upTo;
  return {};
}

Result<std::string> RequestIDSource::next(WallTime now) {
  LockGuard lock(mu_);
  if (!loaded_ || last_ == reserved_) {
    if (Error e = reserveLocked()) return e;
  }
  const int64_t n = ++last_;
  const auto day = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::year_month_day date{day};
  return fmt::format("{}-{:04}{:02}{:02}-{}", sessionID_, int(date.year()), unsigned(date.month()),
                     unsigned(date.day()), n);
}

Result<std::string> RequestIDSource::claimClOrdID(const std::string& given, WallTime now) {
  if (!given.empty()) {
    LockGuard lock(sentMu_);
    if (!sent_.insert(given))
      return Error::format(ErrorCode::kConfiguration, "ClOrdID already used: {}", given);
    return given;
  }
  // A new ID can still meet one a caller chose before in the counter's own form: the next one
  // serves. The numbers never repeat, so this ends within the IDs remembered.
  for (;;) {
    Result<std::string> id = next(now);
    if (id.err) return id;
    LockGuard lock(sentMu_);
    if (sent_.insert(*id.value)) return id;
  }
}

void RequestIDSource::release(std::string_view clOrdID) {
  LockGuard lock(sentMu_);
  sent_.erase(clOrdID);
}

void RequestIDSource::rememberSent(std::string_view clOrdID) {
  LockGuard lock(sentMu_);
  (void)sent_.insert(clOrdID);
}

}  // namespace fix
