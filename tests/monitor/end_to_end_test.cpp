// The real program with the product's waits (10 s for the logon, 60 s of watching) against
// the simulated provider through a SOCKS5 proxy: a slow test, about 75 seconds.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "monitor_fixture.hpp"

namespace monitor::test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::Eq;
using ::testing::MatchesRegex;

constexpr size_t kPrefixLength = 20;  // "YYYY/MM/DD HH:MM:SS "
const char* const kPrefix = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// Built beside the test program.
std::string monitorBinary() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "xauusd-monitor")
      .string();
}

// Log lines back into messages: the prefix goes, and a prefix alone followed by a line
// without one was a message that began with a line feed.
std::vector<std::string> consoleMessages(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  bool afterBarePrefix = false;
  for (const auto& line : lines) {
    const bool prefixed = ::testing::Value(line.substr(0, kPrefixLength), MatchesRegex(kPrefix));
    if (!prefixed && afterBarePrefix) {
      out.back() = "\n" + line;
    } else {
      EXPECT_TRUE(prefixed) << "a line that bypassed the logger: " << line;
      out.push_back(prefixed ? line.substr(kPrefixLength) : line);
    }
    afterBarePrefix = prefixed && line.size() == kPrefixLength;
  }
  return out;
}

// True when `wanted` appear in `lines` in this order, other lines allowed in between.
bool containsInOrder(const std::vector<std::string>& lines,
                     const std::vector<::testing::Matcher<std::string>>& wanted) {
  size_t next = 0;
  for (const auto& line : lines)
    if (next < wanted.size() && wanted[next].Matches(line)) ++next;
  return next == wanted.size();
}

TEST(SlowEndToEnd, RealBinaryWithProductTimingsStaysConnectedAfterTheSummary) {
  fix::test::TempDir store;
  ProviderSim provider(4);
  ASSERT_TRUE(provider.ready()) << "is provider-sim built?";
  Socks5Proxy proxy;
  ASSERT_TRUE(proxy.ready());

  // Of the gateway's variables only these: hosts and everything else keep their defaults.
  // The console goes to standard error; the shell joins it to the output that is read.
  std::vector<std::string> argv = {"/usr/bin/env", "-i"};
  for (const char* kept : {"PATH", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* v = std::getenv(kept)) argv.push_back(fmt::format("{}={}", kept, v));
  argv.insert(argv.end(), {fmt::format("ORLEQ_PORT={}", provider.port()),
                           fmt::format("ORLEQ_PROXY_PORT={}", proxy.port()),
                           fmt::format("ORLEQ_PROXY_USERNAME={}", Socks5Proxy::kUser),
                           fmt::format("ORLEQ_PROXY_PASSWORD={}", Socks5Proxy::kPassword),
                           fmt::format("FIX_STORE_DIR={}", store.path()), "/bin/sh", "-c",
                           "exec \"$0\" 2>&1", monitorBinary()});
  const auto started = std::chrono::steady_clock::now();
  fix::test::ChildProcess monitor(argv);

  const std::string pressCtrlC = "⏸️  Press Ctrl+C to exit (gateway will remain connected)";
  ASSERT_TRUE(monitor.waitForLine(pressCtrlC, 150s))
      << fmt::format("{}", fmt::join(monitor.lines(), "\n"));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 70s);
  // Still running and still printing quotes after the summary.
  int64_t printed = 0;
  for (const auto& line : monitor.lines())
    if (line.ends_with("] XAUUSD Market Data:")) ++printed;
  EXPECT_TRUE(monitor.waitForLine(fmt::format("[{:3d}] XAUUSD Market Data:", printed + 2), 10s));
  EXPECT_TRUE(monitor.running());
  monitor.terminate();

  std::vector<std::string> lines;
  for (auto& m : consoleMessages(monitor.lines()))
    if (!m.starts_with("[FIX] ")) lines.push_back(m);

  LineMatchers start =
      linesThroughStatus("LOGGED_IN", 1, 1, lineWithClockTime("   LastHeartbeat: "));
  start.push_back(Eq("✅ Orleq2 logged in successfully!"));
  start.push_back(Eq("\n[4/5] Subscribing to XAUUSD market data..."));
  start.push_back(MatchesRegex("✅ Subscription request sent! MDReqID: MD_XAUUSD_[0-9]+"));
  append(start, {"\n[5/5] Monitoring XAUUSD market data (60 seconds)...",
                 "     Waiting for MarketDataSnapshot (35=W) messages...", ""});
  ASSERT_GT(lines.size(), start.size());
  EXPECT_THAT(std::vector(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(start.size())),
              ElementsAreArray(start));

  LineMatchers rest = {Eq("✅ [  1] XAUUSD Market Data:")};
  append(rest, {"╔═══════════════════════════════════════════════════════════╗",
                "║                   Monitoring Complete                     ║",
                "╚═══════════════════════════════════════════════════════════╝"});
  rest.push_back(MatchesRegex("✅ SUCCESS: Received [0-9]+ XAUUSD ticks from FIX 4.4 Orleq2"));
  append(rest, {"📊 Next Steps:", "   • XAUUSD data is now flowing through the backend",
                "   • Check backend/data/ticks/XAUUSD/ for persisted ticks",
                "   • Connect to ws://127.0.0.1:7999/ws to stream live quotes", "\n" + pressCtrlC});
  EXPECT_TRUE(containsInOrder(lines, rest)) << fmt::format("{}", fmt::join(lines, "\n"));

  for (const auto& line : lines) {
    EXPECT_FALSE(line.starts_with("⚠️") || line.starts_with("❌")) << line;
    EXPECT_EQ(line.find("Sanitizer"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace monitor::test
