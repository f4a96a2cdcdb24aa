#include "schedule/schedule.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <utility>

#include <date/tz.h>

namespace fix {

using std::chrono::days;
using std::chrono::local_days;
using std::chrono::seconds;
using std::chrono::weekday;

struct ScheduleCalendar::Zone {
  const date::time_zone* tz;  // owned by the zone database, which lives as long as the process

  local_days dateOf(WallTime t) const {
    const auto local = std::chrono::floor<days>(tz->to_local(t));
    return local_days{local.time_since_epoch()};
  }

  WallTime instantOf(local_days date, seconds timeOfDay) const {
    const date::local_seconds local{date.time_since_epoch() + timeOfDay};
    const date::local_info info = tz->get_info(local);
    // A skipped local time opens at the jump itself: later would cut the window short by the
    // lost hour, earlier would be a time the clocks never showed. A repeated one is taken at
    // its first pass; `first` holds the offset in force before the change.
    if (info.result == date::local_info::nonexistent) return info.first.end;
    return WallTime{local.time_since_epoch() - info.first.offset};
  }
};

ScheduleCalendar::ScheduleCalendar(const TradingSchedule& schedule,
                                   std::shared_ptr<const Zone> zone)
    : start_(schedule.StartTime),
      end_(schedule.EndTime),
      startDay_(schedule.StartDay),
      endDay_(schedule.EndDay),
      days_(schedule.Days),
      zone_(std::move(zone)) {}

Result<ScheduleCalendar> ScheduleCalendar::make(const TradingSchedule& schedule) {
  for (auto [what, time] : {std::pair{"start", schedule.StartTime}, {"end", schedule.EndTime}}) {
    if (time < seconds{0} || time >= days{1})
      return Error::format(ErrorCode::kConfiguration,
                           "the schedule's {} time, {}s after midnight, is not a time of day "
                           "(00:00:00 to 23:59:59)",
                           what, time.count());
  }
  if (schedule.StartDay.has_value() != schedule.EndDay.has_value())
    return Error::format(ErrorCode::kConfiguration,
                         "the schedule has {} but no {}: a weekly window needs both",
                         schedule.StartDay ? "a start day" : "an end day",
                         schedule.StartDay ? "end day" : "start day");
  if (schedule.StartDay && !schedule.Days.empty())
    return Error::format(ErrorCode::kConfiguration,
                         "the schedule has both the days of a daily window and the start and end "
                         "days of a weekly one");
  for (const std::optional<weekday>& day : {schedule.StartDay, schedule.EndDay}) {
    if (day && !day->ok())
      return Error::format(ErrorCode::kConfiguration,
                           "the schedule's start or end day, {}, is not a weekday (0 to 6)",
                           day->c_encoding());
  }
  for (weekday day : schedule.Days) {
    if (!day.ok())
      return Error::format(ErrorCode::kConfiguration,
                           "the schedule's days hold {}, which is not a weekday (0 to 6)",
                           day.c_encoding());
  }

  const date::time_zone* tz = nullptr;
  try {
    tz = date::locate_zone(schedule.TimeZone);
  } catch (const std::exception& e) {
    // The same exception reports a zone database that cannot be read at all; its text says
    // which.
    return Error::format(ErrorCode::kConfiguration,
                         "the schedule's time zone \"{}\" cannot be used: {}", schedule.TimeZone,
                         e.what());
  }
  return ScheduleCalendar(schedule, std::make_shared<const Zone>(Zone{tz}));
}

std::vector<ScheduleWindow> ScheduleCalendar::windowsOpeningOn(local_days first,
                                                               local_days last) const {
  std::vector<ScheduleWindow> windows;
  for (local_days date = first; date <= last; date += days{1}) {
    const weekday day{date};
    local_days endDate = date;
    if (startDay_) {
      if (day != *startDay_) continue;
      endDate += *endDay_ - *startDay_;
      if (endDate == date && end_ <= start_) endDate += days{7};
    } else {
      if (!days_.empty() && std::find(days_.begin(), days_.end(), day) == days_.end()) continue;
      if (end_ <= start_) endDate += days{1};
    }
    const ScheduleWindow window{zone_->instantOf(date, start_), zone_->instantOf(endDate, end_)};
    if (window.start < window.end) windows.push_back(window);
  }
  return windows;
}

// Windows last at most a week and a day (a weekly one opening late on its start day), so one
// holding t opened no earlier than eight local dates before t's. The day after t's date is
// looked at too: where the clocks fall back across midnight, t's local date can be the earlier
// of two dates showing the repeated hour.
std::optional<ScheduleWindow> ScheduleCalendar::windowAt(WallTime t) const {
  const local_days today = zone_->dateOf(t);
  for (const ScheduleWindow& window : windowsOpeningOn(today - days{8}, today + days{1})) {
    if (window.start <= t && t < window.end) return window;
  }
  return std::nullopt;
}

// Every week has a date on which a window opens, so four weeks ahead hold one unless the zone
// skipped the local times of every one of them (a window whose start and end fall in one
// skipped stretch is passed over). The search stays bounded: past it, the answer is a window
// that never opens.
ScheduleWindow ScheduleCalendar::nextWindow(WallTime t) const {
  const local_days today = zone_->dateOf(t);
  for (const ScheduleWindow& window : windowsOpeningOn(today - days{1}, today + days{29})) {
    if (window.start > t) return window;
  }
  return {WallTime::max(), WallTime::max()};
}

namespace {

std::optional<int> twoDigits(std::string_view text, size_t at) {
  const char hi = text[at], lo = text[at + 1];
  if (hi < '0' || hi > '9' || lo < '0' || lo > '9') return std::nullopt;
  return (hi - '0') * 10 + (lo - '0');
}

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view lower) {
  return a.size() == lower.size() && std::equal(a.begin(), a.end(), lower.begin(),
                                                [](char x, char y) { return lowerAscii(x) == y; });
}

std::string_view trimSpaces(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::optional<seconds> parseTimeOfDay(std::string_view text) {
  if (text.size() != 5 && text.size() != 8) return std::nullopt;
  if (text[2] != ':' || (text.size() == 8 && text[5] != ':')) return std::nullopt;
  const std::optional<int> h = twoDigits(text, 0), m = twoDigits(text, 3),
                           s = text.size() == 8 ? twoDigits(text, 6) : std::optional<int>{0};
  if (!h || !m || !s || *h > 23 || *m > 59 || *s > 59) return std::nullopt;
  return std::chrono::hours{*h} + std::chrono::minutes{*m} + seconds{*s};
}

std::optional<weekday> parseWeekday(std::string_view text) {
  // Indexed by the C encoding, Sunday first, as weekday counts.
  static constexpr std::array<std::string_view, 7> kNames = {
      "sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};
  for (unsigned i = 0; i < kNames.size(); ++i) {
    if (equalsIgnoringCase(text, kNames[i]) || equalsIgnoringCase(text, kNames[i].substr(0, 3)))
      return weekday{i};
  }
  return std::nullopt;
}

std::optional<std::vector<weekday>> parseWeekdays(std::string_view text) {
  std::vector<weekday> listed;
  for (;;) {
    const size_t comma = text.find(',');
    const std::optional<weekday> day = parseWeekday(trimSpaces(text.substr(0, comma)));
    if (!day || std::find(listed.begin(), listed.end(), *day) != listed.end()) return std::nullopt;
    listed.push_back(*day);
    if (comma == std::string_view::npos) return listed;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace fix
