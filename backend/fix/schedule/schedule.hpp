// The calendar of a trading-day schedule: which instants lie inside a window, and when the next
// window opens. Pure: the caller brings the instant, so the supervisor's clock (and a test's
// fixed instants) decide what "now" is.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "fixgw/error.hpp"
#include "fixgw/records.hpp"
#include "fixgw/session_config.hpp"

namespace fix {

// A window of a schedule: from start, included, to end, excluded.
struct ScheduleWindow {
  WallTime start;
  WallTime end;
  friend bool operator==(const ScheduleWindow&, const ScheduleWindow&) = default;
};

// The windows a TradingSchedule describes, as instants.
//
// Daily (no StartDay/EndDay): on each local date whose weekday is one of Days (any date when
// Days is empty), a window opens at StartTime and ends at EndTime of the same date, or of the
// next date when EndTime is at or before StartTime (equal times: a whole day, up to the next
// start).
//
// Weekly (StartDay and EndDay): a window opens each StartDay at StartTime and ends at the first
// EndDay at EndTime after that; the same day with EndTime at or before StartTime means a week
// later.
//
// Local times become instants through the zone's rules as they stood on that date:
// - a local time the clocks skip (the hour lost when they spring forward) is taken as the
//   instant of the jump, so a window due to open in the gap opens as soon as the clocks resume;
// - a local time the clocks pass twice (the hour repeated when they fall back) is taken as the
//   first time it is passed.
// A window whose start and end both fall in one gap is empty and is not a window at all.
// Windows never overlap: consecutive ones at most touch, the end of one being the start of the
// next.
class ScheduleCalendar {
 public:
  // Refuses (kConfiguration) a time zone the system's zone database does not know, a StartDay
  // without an EndDay or the reverse, Days together with StartDay/EndDay, a weekday that is not
  // one, and a time of day outside [00:00, 24:00).
  static Result<ScheduleCalendar> make(const TradingSchedule& schedule);

  // The window holding t (start <= t < end), if any.
  std::optional<ScheduleWindow> windowAt(WallTime t) const;
  // The first window that opens strictly after t; one at WallTime::max() when none opens in the
  // four weeks after t, which only a zone skipping those weeks' local times could cause.
  ScheduleWindow nextWindow(WallTime t) const;

 private:
  struct Zone;  // the zone database's entry, kept out of this header
  ScheduleCalendar(const TradingSchedule& schedule, std::shared_ptr<const Zone> zone);

  // The windows opening on the local dates [first, last], in order, empty ones left out.
  std::vector<ScheduleWindow> windowsOpeningOn(std::chrono::local_days first,
                                               std::chrono::local_days last) const;

  std::chrono::seconds start_;
  std::chrono::seconds end_;
  std::optional<std::chrono::weekday> startDay_;
  std::optional<std::chrono::weekday> endDay_;
  std::vector<std::chrono::weekday> days_;
  std::shared_ptr<const Zone> zone_;
};

// Settings as text.
// A time of day, "HH:MM" or "HH:MM:SS" on a 24-hour clock, two digits each: seconds since
// midnight.
std::optional<std::chrono::seconds> parseTimeOfDay(std::string_view text);
// A weekday by its English name, "Sun".."Sat" or in full, in any case.
std::optional<std::chrono::weekday> parseWeekday(std::string_view text);
// Weekdays separated by commas, spaces allowed around each; none twice, at least one.
std::optional<std::vector<std::chrono::weekday>> parseWeekdays(std::string_view text);

}  // namespace fix
