// The window calendar of a trading-day schedule and the texts its settings are read from.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fixgw/session_config.hpp"
#include "schedule/schedule.hpp"

namespace fix {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// The date becomes a count of days since the epoch with no zone applied, so the hours add straight
// on: utc(jan(14), 14h, 30min) is 14:30 UTC, whatever zone the schedule under test uses.
WallTime utc(year_month_day date, hours h, minutes m = 0min, seconds s = 0s) {
  return sys_days{date} + h + m + s;
}

// Expected and actual times are compared as this text, so a failing case prints readable dates.
// Fractions of a second are dropped, so two times within the same second compare as equal.
std::string show(WallTime t) {
  // Rounding down to the day, not towards zero, keeps the time of day non-negative even for an
  // instant before 1970.
  const auto day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss time{floor<seconds>(t - day)};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02ld:%02ld:%02ld", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), long(time.hours().count()),
                long(time.minutes().count()), long(time.seconds().count()));
  return text;
}

// Written as a half-open interval, since the start belongs to the window and the end does not. A
// plain ScheduleWindow converts to the optional, so the same function prints an expected next
// window.
std::string show(const std::optional<ScheduleWindow>& w) {
  return w ? "[" + show(w->start) + ", " + show(w->end) + ")" : "none";
}

// Leaves StartDay and EndDay unset, which makes the schedule a daily one. An empty `days` means
// that a window opens every day.
TradingSchedule daily(seconds start, seconds end, std::vector<weekday> days,
                      std::string zone = "America/New_York") {
  TradingSchedule s;
  s.StartTime = start;
  s.EndTime = end;
  s.Days = std::move(days);
  s.TimeZone = std::move(zone);
  return s;
}

// Sets both StartDay and EndDay and leaves Days empty; ScheduleCalendar::make refuses a schedule
// that has weekly days and Days together.
TradingSchedule weekly(weekday startDay, seconds start, weekday endDay, seconds end,
                       std::string zone = "America/New_York") {
  TradingSchedule s;
  s.StartTime = start;
  s.EndTime = end;
  s.StartDay = startDay;
  s.EndDay = endDay;
  s.TimeZone = std::move(zone);
  return s;
}

// These are the days on which a window opens, in the schedule's own zone. With kSundayToThursday
// and an overnight window, the last close of the week therefore falls on Friday.
const std::vector<weekday> kWeekdays = {Monday, Tuesday, Wednesday, Thursday, Friday};
const std::vector<weekday> kSundayToThursday = {Sunday, Monday, Tuesday, Wednesday, Thursday};

// New York is UTC-5 in winter and UTC-4 in summer; in 2026 the clocks go forward at 02:00 on
// 8 March (02:00 to 03:00 never shows) and back at 02:00 on 1 November (01:00 to 02:00 shows
// twice).
struct WindowCase {
  const char* name;
  TradingSchedule schedule;
  WallTime t;
  // Empty when t lies in no window. At the open t is already inside, at the close it is outside:
  // the market window of 14 January holds 14:30 UTC but not 21:00 UTC.
  std::optional<ScheduleWindow> at;  // windowAt(t)
  // The first window that starts after t, not at it: asked exactly at an open, the calendar gives
  // the following one. It is not optional because every case here has a later window.
  ScheduleWindow next;               // nextWindow(t)
};

// The expected times are worked out by hand in UTC, so they check the zone arithmetic too: 09:30
// in New York is 14:30 UTC in January and 13:30 UTC in July.
TEST(ScheduleCalendar, WindowsAroundInstants) {
  const TradingSchedule market = daily(9h + 30min, 16h, kWeekdays);
  // The end is earlier in the day than the start, so each window closes on the day after it opens.
  // That leaves a gap of five minutes between two windows, such as 22:00 to 22:05 UTC in winter.
  const TradingSchedule overnight = daily(17h + 5min, 17h, kSundayToThursday);
  const TradingSchedule fxWeek = weekly(Sunday, 17h + 5min, Friday, 17h);
  // Spans the Sunday night on which the clocks change, so each end needs the offset of its own
  // date. Opening on 31 October at 12:00 (UTC-4) and closing on 2 November at 06:00 (UTC-5) gives
  // 16:00 to 11:00 UTC, 43 hours instead of the usual 42.
  const TradingSchedule weekend = weekly(Saturday, 12h, Monday, 6h);
  // With the same weekday at both ends and the end time before the start, the window closes a week
  // later: from 12 January 09:00 to 19 January 08:00.
  const TradingSchedule mondayToMonday = weekly(Monday, 9h, Monday, 8h, "UTC");
  // An equal start and end means a full day, not an empty window.
  const TradingSchedule wholeDays = daily(0s, 0s, {Monday, Wednesday}, "UTC");
  // Windows touch here: midnight on 13 January ends one and starts the next, and windowAt must
  // give the one that starts.
  const TradingSchedule everyWholeDay = daily(0s, 0s, {}, "UTC");
  // 02:30 does not exist on 8 March, so the window opens at the jump itself, 07:00 UTC, and closes
  // at 04:00 local time, 08:00 UTC. It lasts one hour that day instead of an hour and a half.
  const TradingSchedule openInGap = daily(2h + 30min, 4h, {});
  // Both ends fall into the skipped hour on 8 March, so nothing is left of that day's window and
  // the search must go on to 9 March.
  const TradingSchedule allInGap = daily(2h + 10min, 2h + 50min, {});
  // On 1 November 01:30 comes twice, at 05:30 and 06:30 UTC. The window opens at the first and
  // stays open through the second, until 03:00 local time, 08:00 UTC.
  const TradingSchedule openInRepeat = daily(1h + 30min, 3h, {});

  const auto jan = [](int d) { return 2026y / January / d; };
  const auto mar = [](int d) { return 2026y / March / d; };
  const auto jul = [](int d) { return 2026y / July / d; };
  const auto oct = [](int d) { return 2026y / October / d; };
  const auto nov = [](int d) { return 2026y / November / d; };
  const auto w = [](WallTime start, WallTime end) { return ScheduleWindow{start, end}; };

  const std::vector<WindowCase> cases = {
      // Same-day window, Monday to Friday.
      {"market: at the open", market, utc(jan(14), 14h, 30min),
       w(utc(jan(14), 14h, 30min), utc(jan(14), 21h)),
       w(utc(jan(15), 14h, 30min), utc(jan(15), 21h))},
      {"market: a second before the open", market, utc(jan(14), 14h, 29min, 59s), std::nullopt,
       w(utc(jan(14), 14h, 30min), utc(jan(14), 21h))},
      {"market: at the close", market, utc(jan(14), 21h), std::nullopt,
       w(utc(jan(15), 14h, 30min), utc(jan(15), 21h))},
      {"market: Friday evening waits for Monday", market, utc(jan(16), 22h), std::nullopt,
       w(utc(jan(19), 14h, 30min), utc(jan(19), 21h))},
      {"market: summer hours are an hour earlier in UTC", market, utc(jul(15), 14h),
       w(utc(jul(15), 13h, 30min), utc(jul(15), 20h)),
       w(utc(jul(16), 13h, 30min), utc(jul(16), 20h))},

      // Overnight window opening Sunday to Thursday, closing the next day.
      {"overnight: Wednesday midday, in Tuesday's window", overnight, utc(jan(14), 12h),
       w(utc(jan(13), 22h, 5min), utc(jan(14), 22h)),
       w(utc(jan(14), 22h, 5min), utc(jan(15), 22h))},
      {"overnight: the gap between two windows", overnight, utc(jan(14), 22h, 2min), std::nullopt,
       w(utc(jan(14), 22h, 5min), utc(jan(15), 22h))},
      {"overnight: a second before Friday's close", overnight, utc(mar(6), 21h, 59min, 59s),
       w(utc(mar(5), 22h, 5min), utc(mar(6), 22h)), w(utc(mar(8), 21h, 5min), utc(mar(9), 21h))},
      {"overnight: Friday's close", overnight, utc(mar(6), 22h), std::nullopt,
       w(utc(mar(8), 21h, 5min), utc(mar(9), 21h))},
      {"overnight: Friday evening", overnight, utc(mar(6), 23h), std::nullopt,
       w(utc(mar(8), 21h, 5min), utc(mar(9), 21h))},
      {"overnight: Saturday", overnight, utc(mar(7), 12h), std::nullopt,
       w(utc(mar(8), 21h, 5min), utc(mar(9), 21h))},
      {"overnight: Sunday before the open, after the clocks went forward", overnight,
       utc(mar(8), 21h), std::nullopt, w(utc(mar(8), 21h, 5min), utc(mar(9), 21h))},
      {"overnight: the first summer open", overnight, utc(mar(8), 21h, 5min),
       w(utc(mar(8), 21h, 5min), utc(mar(9), 21h)), w(utc(mar(9), 21h, 5min), utc(mar(10), 21h))},
      {"overnight: Saturday before the clocks go back", overnight, utc(oct(31), 12h), std::nullopt,
       w(utc(nov(1), 22h, 5min), utc(nov(2), 22h))},
      {"overnight: the last summer window", overnight, utc(oct(30), 20h),
       w(utc(oct(29), 21h, 5min), utc(oct(30), 21h)), w(utc(nov(1), 22h, 5min), utc(nov(2), 22h))},

      // Weekly windows.
      {"week: midweek", fxWeek, utc(jan(14), 12h), w(utc(jan(11), 22h, 5min), utc(jan(16), 22h)),
       w(utc(jan(18), 22h, 5min), utc(jan(23), 22h))},
      {"week: Saturday", fxWeek, utc(jan(17), 12h), std::nullopt,
       w(utc(jan(18), 22h, 5min), utc(jan(23), 22h))},
      {"week: the first summer week", fxWeek, utc(mar(7), 12h), std::nullopt,
       w(utc(mar(8), 21h, 5min), utc(mar(13), 21h))},
      {"weekend: opens in summer, closes in winter", weekend, utc(nov(1), 12h),
       w(utc(oct(31), 16h), utc(nov(2), 11h)), w(utc(nov(7), 17h), utc(nov(9), 11h))},
      {"weekend: opens in winter, closes in summer", weekend, utc(mar(9), 9h, 59min),
       w(utc(mar(7), 17h), utc(mar(9), 10h)), w(utc(mar(14), 16h), utc(mar(16), 10h))},
      {"same day, end before start: a week less an hour", mondayToMonday, utc(jan(14), 12h),
       w(utc(jan(12), 9h), utc(jan(19), 8h)), w(utc(jan(19), 9h), utc(jan(26), 8h))},
      {"same day, end before start: the hour between", mondayToMonday, utc(jan(19), 8h, 30min),
       std::nullopt, w(utc(jan(19), 9h), utc(jan(26), 8h))},

      // Equal start and end: whole days.
      {"whole days: Tuesday is not a day", wholeDays, utc(jan(13), 0h), std::nullopt,
       w(utc(jan(14), 0h), utc(jan(15), 0h))},
      {"whole days: Monday", wholeDays, utc(jan(12), 23h, 59min, 59s),
       w(utc(jan(12), 0h), utc(jan(13), 0h)), w(utc(jan(14), 0h), utc(jan(15), 0h))},
      {"whole days every day: one ends where the next starts", everyWholeDay, utc(jan(13), 0h),
       w(utc(jan(13), 0h), utc(jan(14), 0h)), w(utc(jan(14), 0h), utc(jan(15), 0h))},

      // Local times the clocks skip or repeat.
      {"opening in the skipped hour: before the jump", openInGap, utc(mar(8), 6h, 59min, 59s),
       std::nullopt, w(utc(mar(8), 7h), utc(mar(8), 8h))},
      {"opening in the skipped hour: opens at the jump", openInGap, utc(mar(8), 7h),
       w(utc(mar(8), 7h), utc(mar(8), 8h)), w(utc(mar(9), 6h, 30min), utc(mar(9), 8h))},
      {"opening in the skipped hour: the day before", openInGap, utc(mar(7), 8h),
       w(utc(mar(7), 7h, 30min), utc(mar(7), 9h)), w(utc(mar(8), 7h), utc(mar(8), 8h))},
      {"all in the skipped hour: no window that day", allInGap, utc(mar(7), 12h), std::nullopt,
       w(utc(mar(9), 6h, 10min), utc(mar(9), 6h, 50min))},
      {"all in the skipped hour: not at the jump either", allInGap, utc(mar(8), 7h), std::nullopt,
       w(utc(mar(9), 6h, 10min), utc(mar(9), 6h, 50min))},
      {"opening in the repeated hour: its first pass", openInRepeat, utc(nov(1), 5h), std::nullopt,
       w(utc(nov(1), 5h, 30min), utc(nov(1), 8h))},
      {"opening in the repeated hour: during the second pass", openInRepeat, utc(nov(1), 6h, 45min),
       w(utc(nov(1), 5h, 30min), utc(nov(1), 8h)), w(utc(nov(2), 6h, 30min), utc(nov(2), 8h))},
  };

  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = ScheduleCalendar::make(c.schedule);
    // The calendar is read only once make has succeeded; a failure here ends the whole test, not
    // just this case.
    ASSERT_TRUE(made.ok()) << made.err.message();
    const ScheduleCalendar& calendar = made.value;
    EXPECT_EQ(show(calendar.windowAt(c.t)), show(c.at));
    EXPECT_EQ(show(calendar.nextWindow(c.t)), show(c.next));
  }
}

// Each case spoils one thing in a schedule that is otherwise valid, so the refusal can only come
// from that change.
TEST(ScheduleCalendar, RefusesSchedulesThatCannotBeUsed) {
  struct Case {
    const char* name;
    std::function<void(TradingSchedule&)> change;
    const char* named;  // words of the message that say what is wrong
  };
  const std::vector<Case> cases = {
      {"unknown zone", [](TradingSchedule& s) { s.TimeZone = "Mars/Olympus"; }, "Mars/Olympus"},
      {"no zone", [](TradingSchedule& s) { s.TimeZone = ""; }, "time zone"},
      {"start day alone", [](TradingSchedule& s) { s.StartDay = Sunday; }, "no end day"},
      {"end day alone", [](TradingSchedule& s) { s.EndDay = Friday; }, "no start day"},
      {"days with a weekly window",
       [](TradingSchedule& s) {
         // Both days are set, so that the refusal is about Days and not about a missing start or
         // end day.
         s.StartDay = Sunday;
         s.EndDay = Friday;
         s.Days = {Monday};
       },
       "daily"},
      {"start at 24:00", [](TradingSchedule& s) { s.StartTime = 24h; }, "start time"},
      {"end before midnight", [](TradingSchedule& s) { s.EndTime = -1s; }, "end time"},
      {"a day that is not a weekday",
       [](TradingSchedule& s) {
         // weekday{7} would not do here, because the standard library turns 7 into Sunday; 9 stays
         // an invalid value.
         s.Days = {Monday, weekday{9}};
       },
       "weekday"},
      {"a start day that is not a weekday",
       [](TradingSchedule& s) {
         s.StartDay = weekday{8};
         s.EndDay = Friday;
       },
       "weekday"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each case, so one case's change does not carry over to the next.
    TradingSchedule schedule = daily(9h, 17h, {}, "UTC");
    c.change(schedule);
    auto calendar = ScheduleCalendar::make(schedule);
    ASSERT_FALSE(calendar.ok());
    EXPECT_EQ(calendar.err.code(), ErrorCode::kConfiguration);
    // Only the telling words are looked for, so the rest of the message may be reworded without
    // breaking the test.
    EXPECT_NE(calendar.err.message().find(c.named), std::string::npos) << calendar.err.message();
  }
}

// Each field takes exactly two digits and the seconds may be left out. 24:00 is refused, so a
// window that ends at midnight has to be written with 00:00.
TEST(ScheduleSettings, TimeOfDay) {
  const std::vector<std::pair<const char*, std::optional<seconds>>> cases = {
      {"00:00", 0s},
      {"09:30", 9h + 30min},
      {"17:05:30", 17h + 5min + 30s},
      {"23:59:59", 23h + 59min + 59s},
      {"24:00", std::nullopt},
      {"12:60", std::nullopt},
      {"12:00:60", std::nullopt},
      {"9:30", std::nullopt},
      {"09:30:", std::nullopt},
      {"09:30:00:00", std::nullopt},
      {"0930", std::nullopt},
      {"09-30", std::nullopt},
      {" 09:30", std::nullopt},
      {"+9:30", std::nullopt},
      {"ab:cd", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    // Midnight is a value of zero seconds and differs from nullopt, so "00:00" cannot be mistaken
    // for a text that failed to parse.
    EXPECT_EQ(parseTimeOfDay(text), want);
  }
}

// Either the three-letter form or the full name is accepted, in any case. Other prefixes such as
// "Thur" are refused, and so is a trailing blank, which this function does not trim.
TEST(ScheduleSettings, Weekday) {
  const std::vector<std::pair<const char*, std::optional<weekday>>> cases = {
      {"Sun", Sunday},          {"monday", Monday},        {"TUE", Tuesday},
      {"Wednesday", Wednesday}, {"thU", Thursday},         {"FRIDAY", Friday},
      {"sat", Saturday},        {"", std::nullopt},        {"Su", std::nullopt},
      {"Thur", std::nullopt},   {"Sundays", std::nullopt}, {"Sunday ", std::nullopt},
      {"0", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseWeekday(text), want);
  }
}

// Blanks around a name are allowed here, though parseWeekday refuses them. One empty, unknown or
// repeated entry refuses the whole list, and "Mon,monday" counts as a repeat.
TEST(ScheduleSettings, Weekdays) {
  using Days = std::vector<weekday>;
  const std::vector<std::pair<const char*, std::optional<Days>>> cases = {
      {"Sun,Mon,Tue,Wed,Thu", kSundayToThursday},
      {" sat , Sunday\t", Days{Saturday, Sunday}},
      {"fri", Days{Friday}},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"Mon,,Tue", std::nullopt},
      {"Mon,", std::nullopt},
      {",Mon", std::nullopt},
      {"Mon,monday", std::nullopt},
      {"Mon;Tue", std::nullopt},
      {"Mon Tue", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    // The comparison includes the order, which must be that of the text. An empty text must give
    // nullopt rather than an empty list, since the calendar takes empty Days to mean every day.
    EXPECT_EQ(parseWeekdays(text), want);
  }
}

}  // namespace
}  // namespace fix
