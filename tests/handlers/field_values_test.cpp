/*
 * Checks the conversions from field text to numbers and times, and from times to Unix
 * milliseconds. The two readers differ in strictness: readNumber takes the longest leading decimal
 * number and ignores what follows, while parseTransactTime accepts the whole text or nothing. Both
 * report failure as an empty optional, so each test compares has_value() before it looks at the
 * value. One test switches the process locale and has to restore it before it can end.
 */
#include "wire/field_values.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "test_support.hpp"

namespace fix {
namespace {

using namespace std::chrono;

// An empty expected means that no number can be read, which is different from reading 0.
struct NumberCase {
  std::string text;
  std::optional<double> expected;
};

std::vector<NumberCase> numberCases() {
  // With 400 zeros the digits alone leave the double range, which ends near 1.8e308. The exponent
  // must be applied before the range is judged: "1" plus the zeros is 1e400 and has no value, but
  // with e-395 it is 1e5. Likewise "0.", the zeros and "1e500" make 1e-401 times 1e500, which is
  // 1e99.
  const std::string zeros(400, '0');
  return {
      {"1.25", 1.25},
      {"  1.25", 1.25},
      {"\t7", 7},
      {"+3", 3},
      {"-3.5", -3.5},
      {"007", 7},
      {"1.5e2", 150},
      {"1.5E-1", 0.15},
      {"2e+3", 2000},
      {"1.23456abc", 1.23456},
      {".5", 0.5},
      {"-.5", -0.5},
      {"5.", 5},
      {"1e", 1},
      {"1e+", 1},
      {"1e-x", 1},
      {"1.5.3", 1.5},
      {"1,5", 1},
      {"12 34", 12},
      {"0x1A", 0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      // Far outside the double range: too large is no number, too small is zero.
      {"1e999", std::nullopt},
      {"-1e999", std::nullopt},
      {"1" + zeros, std::nullopt},
      {"1e-999", 0},
      {"0." + zeros + "1", 0},
      {"1" + zeros + "e-395", 1e5},
      {"0." + zeros + "1e500", 1e99},
      // No digit to read.
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {".", std::nullopt},
      {"-.", std::nullopt},
      {"e5", std::nullopt},
      {"- 5", std::nullopt},
      {"++5", std::nullopt},
      {"inf", std::nullopt},
      {"-inf", std::nullopt},
      {"nan", std::nullopt},
      {"infinity", std::nullopt},
  };
}

TEST(ReadNumber, ReadsTheLeadingDecimalNumber) {
  for (const auto& c : numberCases()) {
    // Cut to 40 characters, because some texts are over 400 digits long.
    SCOPED_TRACE("text: \"" + c.text.substr(0, 40) + "\"");
    std::optional<double> got = readNumber(c.text);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << (got ? *got : 0.0);
    if (c.expected) {
      EXPECT_DOUBLE_EQ(*got, *c.expected);
    }
  }
}

// A back end that switches LC_NUMERIC to a comma locale must still read "1.25" as 1.25. The
// locale is compiled into the temporary directory so the test does not depend on the
// machine's installed locales.
TEST(ReadNumber, IgnoresTheProcessLocale) {
  test::TempDir dir;
  test::writeFile(dir.file("comma.src"),
                  "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3;3\n"
                  "END LC_NUMERIC\n");
  // The -c option makes localedef write the locale despite warnings, so its exit status says
  // little. Whether it worked is judged by the readings below.
  std::string cmd = "localedef -c -i '" + dir.file("comma.src") + "' -f ANSI_X3.4-1968 '" +
                    dir.file("comma") + "' >/dev/null 2>&1";
  (void)std::system(cmd.c_str());  // warns (status 1) about the categories left out
  ::setenv("LOCPATH", dir.path().c_str(), 1);
  // strtod is the control: under a comma locale it stops at the dot and reads "1.25" as 1. Any
  // other reading means the locale is not in effect and the test would prove nothing.
  const bool switched = std::setlocale(LC_NUMERIC, "comma") != nullptr;
  const double strtodReading = std::strtod("1.25", nullptr);
  // The readings are taken while the locale is switched, but checked after it is restored, so that
  // neither a skip nor a failure leaves the comma locale to later tests.
  const std::optional<double> dotted = readNumber("1.25");
  const std::optional<double> exponent = readNumber("1.5e2");
  const std::optional<double> comma = readNumber("1,25");
  std::setlocale(LC_NUMERIC, "C");
  ::unsetenv("LOCPATH");
  if (!switched || strtodReading != 1) GTEST_SKIP() << "could not make a comma locale";

  EXPECT_EQ(dotted, 1.25);
  EXPECT_EQ(exponent, 150);
  // The comma ends the number even where the locale makes it the decimal point.
  EXPECT_EQ(comma, 1);
}

// Builds the expected time from calendar parts, independently of the parser. The nanoseconds are
// cast because a clock with coarser ticks would not take them implicitly.
WallTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t nanos = 0) {
  return WallTime{sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
                  duration_cast<WallTime::duration>(nanoseconds{nanos})};
}

struct TimeCase {
  std::string text;
  std::optional<WallTime> expected;
};

// The fraction is a decimal fraction, not a count: ",5" is 500,000,000 ns. Digits after the ninth
// are dropped without rounding, so ".1234567891" gives 123,456,789 ns. A separator without digits,
// a blank at either end or a zone letter rejects the whole text.
TEST(ParseTransactTime, AcceptsBothFormsWithCalendarChecks) {
  const std::vector<TimeCase> cases = {
      {"20240315-14:30:05.123", utc(2024, 3, 15, 14, 30, 5, 123'000'000)},
      {"20240315-14:30:05", utc(2024, 3, 15, 14, 30, 5)},
      {"20240315-14:30:05.123456", utc(2024, 3, 15, 14, 30, 5, 123'456'000)},
      {"20240315-14:30:05.123456789", utc(2024, 3, 15, 14, 30, 5, 123'456'789)},
      {"20240315-14:30:05.1234567891", utc(2024, 3, 15, 14, 30, 5, 123'456'789)},
      {"20240315-14:30:05,5", utc(2024, 3, 15, 14, 30, 5, 500'000'000)},
      {"20240315-14:30:05.0", utc(2024, 3, 15, 14, 30, 5)},
      {"19700101-00:00:00", WallTime{}},
      {"20241231-23:59:59.999", utc(2024, 12, 31, 23, 59, 59, 999'000'000)},
      {"20240229-12:00:00", utc(2024, 2, 29, 12, 0, 0)},  // leap year
      {"20000229-12:00:00", utc(2000, 2, 29, 12, 0, 0)},  // divisible by 400
      {"20240230-10:00:00", std::nullopt},
      {"20230229-10:00:00", std::nullopt},
      {"19000229-10:00:00", std::nullopt},  // divisible by 100 only
      {"20240431-10:00:00", std::nullopt},
      {"20241301-10:00:00", std::nullopt},
      {"20240001-10:00:00", std::nullopt},
      {"20240100-10:00:00", std::nullopt},
      {"20240315-24:00:00", std::nullopt},
      {"20240315-14:60:00", std::nullopt},
      {"20240315-14:30:60", std::nullopt},  // no leap seconds
      {"20240315-14:30:05Z", std::nullopt},
      {"20240315-14:30:05.123Z", std::nullopt},
      {"2024-03-15T14:30:05.123", std::nullopt},
      {"20240315T14:30:05", std::nullopt},
      {"20240315-14:30:05.", std::nullopt},
      {"20240315-14:30:05;123", std::nullopt},
      {"20240315-14:30:05.12a", std::nullopt},
      {"20240315-14:30:05 ", std::nullopt},
      {" 20240315-14:30:05", std::nullopt},
      {"+0240315-14:30:05", std::nullopt},
      {"20240315-1a:30:05", std::nullopt},
      {"20240315-14:30", std::nullopt},
      {"", std::nullopt},
      {"99991231-23:59:59", std::nullopt},  // beyond the clock's range
      {"00010101-00:00:00", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text: \"" + c.text + "\"");
    std::optional<WallTime> got = parseTransactTime(c.text);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << formatRFC3339(got.value_or(WallTime{}));
    if (c.expected) {
      // Compared as text, so a mismatch shows two readable dates.
      EXPECT_EQ(formatRFC3339(*got), formatRFC3339(*c.expected));
    }
  }
}

// Rounds down, also before 1970: 1,999,999 ns gives 1, and one nanosecond before the epoch gives
// -1, where plain integer division would give 0.
TEST(UnixMillis, DropsTheSubMillisecondPart) {
  EXPECT_EQ(unixMillis(WallTime{}), 0);
  EXPECT_EQ(unixMillis(WallTime{} + nanoseconds{1'999'999}), 1);
  EXPECT_EQ(unixMillis(WallTime{} - nanoseconds{1}), -1);
  EXPECT_EQ(unixMillis(utc(2024, 3, 15, 14, 30, 5, 123'999'999)), 1710513005123);
}

}  // namespace
}  // namespace fix
