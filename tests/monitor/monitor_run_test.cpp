// The console tool's run with short waits: against a scripted provider where exact timing
// or a failure must be provoked, and against the simulated provider through a real SOCKS5
// proxy.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "monitor_fixture.hpp"
#include "wire/framing.hpp"

namespace monitor::test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Matcher;
using ::testing::MatchesRegex;

constexpr const char* kPressCtrlC =
    "\n⏸️  Press Ctrl+C to exit (gateway will remain connected)";
constexpr const char* kWaiting = "⏳ Waiting for XAUUSD data... ";
constexpr const char* kLoggedInHeartbeat = "   LastHeartbeat: ";

const std::vector<std::string> kClosingBanner = {
    "╔═══════════════════════════════════════════════════════════╗",
    "║                   Monitoring Complete                     ║",
    "╚═══════════════════════════════════════════════════════════╝",
};

MonitorOptions scriptedOptions(int providerPort, const fix::test::TempDir& store) {
  MonitorOptions o;
  // A loopback logon takes milliseconds; the margin is for a loaded machine.
  o.logonWait = 2s;
  o.watchPeriod = 3s;
  o.tickerPeriod = 100ms;
  o.env = fix::test::mapEnv({{"ORLEQ_HOST", "127.0.0.1"},
                             {"ORLEQ_PORT", std::to_string(providerPort)},
                             {"ORLEQ_USE_PROXY", "false"},
                             {"FIX_STORE_DIR", store.path()}});
  o.timings = monitorTimings();
  return o;
}

void appendQuote(LineMatchers& m, int64_t count, std::string_view priceLine) {
  m.push_back(Eq(fmt::format("✅ [{:3d}] XAUUSD Market Data:", count)));
  m.push_back(Eq(std::string(priceLine)));
  m.push_back(lineWithClockTime("       Session: ORLEQ2 | Time: "));
  m.push_back(Eq(""));
}

bool isWaitingLine(const std::string& line) {
  return line.starts_with(kWaiting);
}

std::vector<std::string> withoutWaitingLines(std::vector<std::string> lines) {
  std::erase_if(lines, isWaitingLine);
  return lines;
}

size_t indexOf(const std::vector<std::string>& lines, std::string_view line) {
  return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

TEST(ScriptedProviderRun, FirstQuoteSilencesTheWaitingLineAndTheSummaryTakesTheSuccessBranch) {
  fix::test::LogCapture log;
  fix::test::TempDir store;
  ScriptedProvider provider;
  MonitorRun run(scriptedOptions(provider.port(), store));

  ASSERT_TRUE(provider.acceptLogon());
  ASSERT_TRUE(provider.answerLogon());
  const std::string mdReqID = provider.awaitMarketDataRequest();
  ASSERT_FALSE(mdReqID.empty());
  ASSERT_TRUE(log.waitFor(kWaiting, 10s, 2)) << log.dump();
  // Another symbol's quote and another request's reject share the queues without a line.
  ASSERT_TRUE(provider.sendQuote(mdReqID, "EURUSD", 1.085, 1.0852));
  ASSERT_TRUE(provider.sendReject("MD_GBPUSD_1", "Unknown symbol: GBPUSD"));
  ASSERT_TRUE(provider.sendQuote(mdReqID, "XAUUSD", 2650.5, 2650.9));
  ASSERT_TRUE(log.waitFor(kPressCtrlC, 10s)) << log.dump();
  // The watch outlives the summary; the count widens past three columns.
  for (int i = 2; i <= 1000; ++i) ASSERT_TRUE(provider.sendQuote(mdReqID, "XAUUSD", 2651, 2651.25));
  ASSERT_TRUE(log.waitFor("✅ [1000] XAUUSD Market Data:", 30s)) << log.dump();
  EXPECT_EQ(run.gateway().GetMarketData().size(), 0u);
  EXPECT_EQ(run.gateway().GetMarketDataRejects().size(), 0u);
  EXPECT_EQ(run.stop(), kStopped);

  const std::vector<std::string> lines = monitorLines(log);
  const size_t firstQuote = indexOf(lines, "✅ [  1] XAUUSD Market Data:");
  const auto waiting = std::count_if(lines.begin(), lines.end(), isWaitingLine);
  EXPECT_GE(waiting, 2);
  EXPECT_EQ(std::count_if(
                lines.begin(), lines.begin() + static_cast<ptrdiff_t>(firstQuote),
                [](auto& l) { return l == "⏳ Waiting for XAUUSD data... (Ticks: 0, Rejects: 0)"; }),
            waiting);

  LineMatchers expected =
      linesThroughStatus("LOGGED_IN", 1, 1, lineWithClockTime(kLoggedInHeartbeat));
  append(expected, subscriptionLines(mdReqID));
  appendQuote(expected, 1, "       Bid: 2650.50 | Ask: 2650.90 | Spread: 0.40");
  append(expected, kClosingBanner);
  append(expected, {"✅ SUCCESS: Received 1 XAUUSD ticks from FIX 4.4 Orleq2", "",
                    "📊 Next Steps:", "   • XAUUSD data is now flowing through the backend",
                    "   • Check backend/data/ticks/XAUUSD/ for persisted ticks",
                    "   • Connect to ws://127.0.0.1:7999/ws to stream live quotes", kPressCtrlC});
  for (int n = 2; n <= 1000; ++n)
    appendQuote(expected, n, "       Bid: 2651.00 | Ask: 2651.25 | Spread: 0.25");
  EXPECT_THAT(withoutWaitingLines(lines), ElementsAreArray(expected));
}

TEST(ScriptedProviderRun, RejectsAreCountedAndTheSummaryAsksTheTickService) {
  fix::test::LogCapture log;
  fix::test::TempDir store;
  ScriptedHttpServer tickService(
      0, ScriptedHttpServer::Reply{200, R"([{"bid":2345.1,"ask":2345.4,"lp":"ORLEQ"}])"});
  ScriptedProvider provider;
  MonitorOptions options = scriptedOptions(provider.port(), store);
  options.tickCheck.baseURL = tickService.baseURL();
  MonitorRun run(options);

  ASSERT_TRUE(provider.acceptLogon());
  ASSERT_TRUE(provider.answerLogon());
  const std::string mdReqID = provider.awaitMarketDataRequest();
  ASSERT_FALSE(mdReqID.empty());
  // The rejects of the watched request, in the order sent: Reason and Text as sent and as
  // printed.
  struct Reject {
    std::string reason;
    std::string text;
    std::string shownReason;
    std::string shownText;
  };
  const Reject rejects[] = {
      {"0", "Unknown symbol: XAUUSD", "0", "Unknown symbol: XAUUSD"},
      {"0", "Market closed", "0", "Market closed"},
      // The peer's control bytes are shown, not obeyed: a line break cannot start a forged
      // line, nor an escape sequence clear the screen.
      {"0\x1b[2J", "Market closed\r\n✅ SUCCESS: Received 1 XAUUSD ticks", "0\\x1B[2J",
       "Market closed\\r\\n✅ SUCCESS: Received 1 XAUUSD ticks"},
  };
  const std::string atTheEnd = fmt::format("(Ticks: 0, Rejects: {})", std::size(rejects));
  ASSERT_TRUE(provider.sendReject(mdReqID, rejects[0].text, rejects[0].reason));
  // Neither another symbol's quote nor another request's reject counts.
  ASSERT_TRUE(provider.sendQuote(mdReqID, "EURUSD", 1.085, 1.0852));
  ASSERT_TRUE(provider.sendReject("MD_GBPUSD_1", "Unknown symbol: GBPUSD"));
  ASSERT_TRUE(log.waitFor("(Ticks: 0, Rejects: 1)", 10s)) << log.dump();
  for (size_t i = 1; i < std::size(rejects); ++i)
    ASSERT_TRUE(provider.sendReject(mdReqID, rejects[i].text, rejects[i].reason));
  ASSERT_TRUE(log.waitFor(kPressCtrlC, 10s)) << log.dump();
  // Without a quote the waiting line goes on after the summary.
  const size_t atSummary = log.count(atTheEnd);
  ASSERT_TRUE(log.waitFor(atTheEnd, 10s, atSummary + 1));
  EXPECT_EQ(run.gateway().GetMarketDataRejects().size(), 0u);
  EXPECT_EQ(run.stop(), kStopped);

  const std::vector<std::string> lines = monitorLines(log);
  // Every waiting line shows the rejects printed before it.
  int rejectsSoFar = 0;
  for (const auto& line : lines) {
    if (line.starts_with("⚠️  [REJECT #")) ++rejectsSoFar;
    if (isWaitingLine(line)) {
      EXPECT_EQ(line,
                fmt::format("⏳ Waiting for XAUUSD data... (Ticks: 0, Rejects: {})", rejectsSoFar));
    }
  }

  LineMatchers expected =
      linesThroughStatus("LOGGED_IN", 1, 1, lineWithClockTime(kLoggedInHeartbeat));
  append(expected, subscriptionLines(mdReqID));
  for (size_t i = 0; i < std::size(rejects); ++i)
    append(expected, {fmt::format("⚠️  [REJECT #{}] MDReqID: {}", i + 1, mdReqID),
                      "       Reason: " + rejects[i].shownReason,
                      "       Text: " + rejects[i].shownText, ""});
  append(expected, kClosingBanner);
  append(expected,
         {fmt::format("⚠️  No XAUUSD ticks received (Rejects: {})", std::size(rejects)), "",
          "Possible reasons:", "  • Symbol not available on Orleq server",
          "  • Market closed (check trading hours)", "  • Subscription rejected by server",
          "  • Network/proxy issues", "", "Checking tick files...",
          "   📁 Found 1 recent XAUUSD ticks in backend storage",
          "       Latest: Bid=2345.10 Ask=2345.40 LP=ORLEQ", kPressCtrlC});
  EXPECT_THAT(withoutWaitingLines(lines), ElementsAreArray(expected));
  EXPECT_THAT(tickService.requestLines(),
              ElementsAreArray({"GET /api/v1/ticks/XAUUSD?limit=5 HTTP/1.1"}));
}

std::string executionReportFields(size_t n) {
  return fmt::format("37=ORD{0}|17=EXEC{0}|150=2|39=2|55=XAUUSD|54=1|32=1|31=2345.5|", n);
}

// The tool reads no execution reports, yet their queue is its own: a provider that sends more
// of them than the queue holds must not stall the session's reader. The session goes on
// answering and quoting, and the console shows nothing of the reports.
TEST(ScriptedProviderRun, ExecutionReportsBeyondTheQueueCapacityLeaveTheSessionWorking) {
  fix::test::LogCapture log;
  fix::test::TempDir store;
  ScriptedProvider provider;
  MonitorOptions options = scriptedOptions(provider.port(), store);
  options.watchPeriod = 10min;  // the test stops the run once the quote is printed
  MonitorRun run(options);

  ASSERT_TRUE(provider.acceptLogon());
  ASSERT_TRUE(provider.answerLogon());
  const std::string mdReqID = provider.awaitMarketDataRequest();
  ASSERT_FALSE(mdReqID.empty());
  fix::BoundedQueue<fix::ExecutionReport>& reports = run.gateway().GetExecutionReports();
  for (size_t n = 1; n <= reports.capacity() + 1; ++n)
    ASSERT_TRUE(provider.send("8", executionReportFields(n)));
  ASSERT_TRUE(provider.send("1", "112=after-the-reports|"));
  std::optional<std::string> heartbeat = provider.awaitMessage("0");
  while (heartbeat && fix::extractTag(*heartbeat, "112") != "after-the-reports")
    heartbeat = provider.awaitMessage("0");
  ASSERT_TRUE(heartbeat) << "no answer to the TestRequest; " << reports.size()
                         << " execution reports queued";
  ASSERT_TRUE(provider.sendQuote(mdReqID, "XAUUSD", 2650.5, 2650.9));
  ASSERT_TRUE(log.waitFor("✅ [  1] XAUUSD Market Data:", 10s)) << log.dump();
  EXPECT_TRUE(fix::test::eventually([&] { return reports.size() == 0; })) << reports.size();
  EXPECT_EQ(run.stop(), kStopped);

  LineMatchers expected =
      linesThroughStatus("LOGGED_IN", 1, 1, lineWithClockTime(kLoggedInHeartbeat));
  append(expected, subscriptionLines(mdReqID));
  appendQuote(expected, 1, "       Bid: 2650.50 | Ask: 2650.90 | Spread: 0.40");
  EXPECT_THAT(withoutWaitingLines(monitorLines(log)), ElementsAreArray(expected));
}

// The queues the tool does not read are drained from the moment the gateway exists, before the
// watch begins (the run here is still in its logon wait); the quote queue is left to the watch.
TEST(ScriptedProviderRun, QueuesTheToolDoesNotReadAreDrainedFromTheStart) {
  fix::test::LogCapture log;
  fix::test::TempDir store;
  ScriptedProvider provider;
  MonitorOptions options = scriptedOptions(provider.port(), store);
  options.logonWait = 10min;  // the test stops the run long before the status check
  MonitorRun run(options);

  ASSERT_TRUE(provider.acceptLogon());
  ASSERT_TRUE(provider.answerLogon());
  fix::FIXGateway& gateway = run.gateway();
  ASSERT_TRUE(gateway.GetMarketData().tryPut(fix::MarketData{.Symbol = "XAUUSD"}));
  // One record more than the queue holds: the last put finds room only if something takes.
  auto overfill = [](auto& queue, auto record) {
    for (size_t i = 0; i <= queue.capacity(); ++i)
      if (!fix::test::eventually([&] { return queue.tryPut(record); })) return false;
    return fix::test::eventually([&] { return queue.size() == 0; });
  };
  EXPECT_TRUE(overfill(gateway.GetExecutionReports(), fix::ExecutionReport{}));
  EXPECT_TRUE(overfill(gateway.GetPositions(), fix::Position{}));
  EXPECT_TRUE(overfill(gateway.GetTrades(), fix::TradeCapture{}));
  EXPECT_TRUE(overfill(gateway.GetOrderStatuses(), fix::OrderStatus{}));
  EXPECT_EQ(gateway.GetMarketData().size(), 1u);
  EXPECT_EQ(run.stop(), kStopped);

  // Up to the logon wait's line, and not a line for the dropped records.
  LineMatchers expected = linesThroughStatus("", 0, 0, Eq(""));
  expected.erase(expected.begin() + 7, expected.end());
  EXPECT_THAT(monitorLines(log), ElementsAreArray(expected));
}

// Runs that end at the status check: the five status lines, the fatal line, status 1.
enum class Provider { AnswersLogout, NeverAnswersTheLogon, IsBehindASilentProxy };

struct NotLoggedInCase {
  const char* name;
  Provider provider;
  const char* status;
  int64_t outSeqNum;
  int64_t inSeqNum;
};

void PrintTo(const NotLoggedInCase& c, std::ostream* os) {
  *os << c.name;
}

class NotLoggedIn : public ::testing::TestWithParam<NotLoggedInCase> {};

TEST_P(NotLoggedIn, PrintsTheStatusAndEndsWithTheFatalExit) {
  const NotLoggedInCase& c = GetParam();
  fix::test::LogCapture log;
  fix::test::TempDir store;
  ScriptedProvider peer;
  MonitorOptions options = scriptedOptions(peer.port(), store);
  // The gateway's own limits stay well beyond the logon wait, so the state seen at the
  // status check is the one the peer holds the session in.
  options.timings.logonAnswer = 30s;
  options.timings.socks5Exchange = 30s;
  if (c.provider == Provider::IsBehindASilentProxy) {
    options.env = fix::test::mapEnv({{"ORLEQ_HOST", "127.0.0.1"},
                                     {"ORLEQ_PORT", "1"},
                                     {"ORLEQ_PROXY_HOST", "127.0.0.1"},
                                     {"ORLEQ_PROXY_PORT", std::to_string(peer.port())},
                                     {"FIX_STORE_DIR", store.path()}});
  }
  MonitorRun run(options);

  switch (c.provider) {
    case Provider::AnswersLogout:
      ASSERT_TRUE(peer.acceptLogon());
      ASSERT_TRUE(peer.send("5", "58=Invalid credentials|"));
      break;
    case Provider::NeverAnswersTheLogon:
      ASSERT_TRUE(peer.acceptLogon());
      break;
    case Provider::IsBehindASilentProxy:
      ASSERT_TRUE(peer.accept());
      break;
  }
  const std::string fatalLine = std::string("❌ Orleq2 not logged in. Status: ") + c.status;
  ASSERT_TRUE(log.waitFor(fatalLine, 10s)) << log.dump();
  // Lets the gateway's connect task end now rather than at its own limits.
  peer.hangUp();
  EXPECT_EQ(run.waitExit(10s), kFatalExit);

  LineMatchers expected =
      linesThroughStatus(c.status, c.outSeqNum, c.inSeqNum, Eq("   LastHeartbeat: 00:00:00"));
  expected.push_back(Eq(fatalLine));
  EXPECT_THAT(monitorLines(log), ElementsAreArray(expected));
}

const NotLoggedInCase kNotLoggedIn[] = {
    {"LogonAnsweredWithLogout", Provider::AnswersLogout, "DISCONNECTED", 1, 1},
    {"ProviderNeverAnswersTheLogon", Provider::NeverAnswersTheLogon, "CONNECTED", 1, 0},
    {"ProxyNeverAnswers", Provider::IsBehindASilentProxy, "CONNECTING", 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, NotLoggedIn, ::testing::ValuesIn(kNotLoggedIn),
                         [](const auto& param) { return std::string(param.param.name); });

// The whole path for real: SOCKS5 with user name and password, a QuickFIX provider, random
// quotes several times a second.
TEST(ProviderSimThroughSocks5, CountsAndPrintsXAUUSDQuotesOnly) {
  fix::test::LogCapture log;
  fix::test::TempDir store;
  ProviderSim provider(20);
  ASSERT_TRUE(provider.ready()) << "is provider-sim built?";
  Socks5Proxy proxy;
  ASSERT_TRUE(proxy.ready());
  MonitorOptions options;
  options.logonWait = 3s;
  options.watchPeriod = 2s;
  options.tickerPeriod = 100ms;
  options.env = fix::test::mapEnv({{"ORLEQ_HOST", "127.0.0.1"},
                                   {"ORLEQ_PORT", std::to_string(provider.port())},
                                   {"ORLEQ_PROXY_HOST", "127.0.0.1"},
                                   {"ORLEQ_PROXY_PORT", std::to_string(proxy.port())},
                                   {"ORLEQ_PROXY_USERNAME", Socks5Proxy::kUser},
                                   {"ORLEQ_PROXY_PASSWORD", Socks5Proxy::kPassword},
                                   {"FIX_STORE_DIR", store.path()}});
  options.timings = monitorTimings();
  MonitorRun run(options);

  ASSERT_TRUE(log.waitFor("✅ Subscription request sent! MDReqID: ", 20s)) << log.dump();
  // Quotes of another symbol and the reject of another request reach the same queues.
  ASSERT_FALSE(run.gateway().SubscribeMarketData("ORLEQ2", "EURUSD").err);
  ASSERT_FALSE(run.gateway().SubscribeMarketData("ORLEQ2", "NOSUCH").err);
  ASSERT_TRUE(log.waitFor("[FIX] MarketData from ORLEQ Market Data Feed: EURUSD", 10s));
  ASSERT_TRUE(
      log.waitFor("[FIX] MarketDataReject from ORLEQ Market Data Feed: MDReqID=MD_NOSUCH_", 10s));
  ASSERT_TRUE(log.waitFor(kPressCtrlC, 20s)) << log.dump();
  const size_t atSummary = log.count("XAUUSD Market Data:");
  ASSERT_TRUE(log.waitFor("XAUUSD Market Data:", 10s, atSummary + 3));
  EXPECT_EQ(run.stop(), kStopped);

  const std::vector<std::string> lines = monitorLines(log);
  LineMatchers start = linesThroughStatus("LOGGED_IN", 1, 1, lineWithClockTime(kLoggedInHeartbeat));
  start.push_back(Eq("✅ Orleq2 logged in successfully!"));
  ASSERT_GT(lines.size(), start.size());
  EXPECT_THAT(std::vector(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(start.size())),
              ElementsAreArray(start));

  // Quote blocks count up from 1; prices are gold's, with two decimals and a true spread.
  int64_t quotes = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].ends_with("] XAUUSD Market Data:")) continue;
    ++quotes;
    EXPECT_EQ(lines[i], fmt::format("✅ [{:3d}] XAUUSD Market Data:", quotes));
    ASSERT_LT(i + 3, lines.size());
    double bid = 0, ask = 0, spread = 0;
    ASSERT_EQ(std::sscanf(lines[i + 1].c_str(), "       Bid: %lf | Ask: %lf | Spread: %lf", &bid,
                          &ask, &spread),
              3)
        << lines[i + 1];
    EXPECT_THAT(lines[i + 1], MatchesRegex(".*: [0-9]+\\.[0-9]{2} .*: [0-9]+\\.[0-9]{2} .*: "
                                           "-?[0-9]+\\.[0-9]{2}"));
    EXPECT_GT(bid, 1000);
    EXPECT_NEAR(spread, ask - bid, 0.011);
    EXPECT_THAT(lines[i + 2], lineWithClockTime("       Session: ORLEQ2 | Time: "));
    EXPECT_EQ(lines[i + 3], "");
  }
  const size_t firstQuote = indexOf(lines, "✅ [  1] XAUUSD Market Data:");
  const size_t summary = indexOf(lines, kClosingBanner[1]);
  const size_t press = indexOf(lines, kPressCtrlC);
  ASSERT_LT(firstQuote, summary);
  ASSERT_LT(summary, press);
  EXPECT_GT(quotes, 3);
  for (size_t i = firstQuote; i < lines.size(); ++i) EXPECT_FALSE(isWaitingLine(lines[i])) << i;
  for (const auto& line : lines) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("EURUSD")));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("REJECT")));
  }
  // The summary, once, with a count between the quotes printed before it and all of them.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kClosingBanner[1]), 1);
  const auto success = std::find_if(lines.begin(), lines.end(),
                                    [](auto& l) { return l.starts_with("✅ SUCCESS: Received "); });
  ASSERT_NE(success, lines.end());
  int64_t reported = 0;
  ASSERT_EQ(std::sscanf(success->c_str(), "✅ SUCCESS: Received %" SCNd64 " XAUUSD", &reported), 1);
  const auto beforeSummary =
      std::count_if(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(summary),
                    [](auto& l) { return l.ends_with("] XAUUSD Market Data:"); });
  EXPECT_GE(reported, beforeSummary);
  EXPECT_LE(reported, quotes);
  EXPECT_EQ(*success,
            fmt::format("✅ SUCCESS: Received {} XAUUSD ticks from FIX 4.4 Orleq2", reported));
}

// The whole road on this machine: the simulated provider feeds the real tick service on the
// product's port, and the console tool, against a provider that sends no quote, finds the
// service's stored ticks.
TEST(TickServiceRun, NoQuoteRunPrintsTheTicksTheServiceStored) {
  fix::test::TempDir dir;
  ProviderSim feed(20);
  ASSERT_TRUE(feed.ready()) << "is provider-sim built?";
  fix::test::writeFile(dir.file("session.toml"),
                       fmt::format("store_dir = \"{}/fixstore\"\n[session.TICKS]\n"
                                   "host = \"127.0.0.1\"\nport = {}\nsender_comp_id = \"ORLEQ1\"\n"
                                   "target_comp_id = \"ORLEQ\"\nusername = \"ORLEQ1\"\n"
                                   "use_proxy = false\n",
                                   dir.path(), feed.port()));
  const std::string service =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tick-service").string();
  fix::test::ChildProcess tickService({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", service,
                                       "--listen", fmt::format("127.0.0.1:{}", kTickServicePort),
                                       "--data-root", dir.file("ticks"), "--fix-settings",
                                       dir.file("session.toml")});
  ASSERT_TRUE(tickService.waitForLine("tick-service: listening on http://127.0.0.1:7999"))
      << fmt::format("{}", fmt::join(tickService.lines(), "\n"));
  {
    // Five ticks stored before the run begins.
    fix::test::LogCapture probe;
    ASSERT_TRUE(fix::test::eventually(
        [&] {
          checkTickFiles();
          return probe.contains("Found 5 recent XAUUSD ticks");
        },
        30s))
        << probe.dump();
  }

  fix::test::LogCapture log;
  ScriptedProvider provider;
  MonitorRun run(scriptedOptions(provider.port(), dir));
  ASSERT_TRUE(provider.acceptLogon());
  ASSERT_TRUE(provider.answerLogon());
  ASSERT_FALSE(provider.awaitMarketDataRequest().empty());
  ASSERT_TRUE(log.waitFor(kPressCtrlC, 20s)) << log.dump();
  EXPECT_EQ(run.stop(), kStopped);

  const std::vector<std::string> lines = withoutWaitingLines(monitorLines(log));
  const size_t check = indexOf(lines, "Checking tick files...");
  ASSERT_LT(check + 3, lines.size()) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_EQ(lines[check + 1], "   📁 Found 5 recent XAUUSD ticks in backend storage");
  EXPECT_THAT(lines[check + 2],
              MatchesRegex("       Latest: Bid=26[0-9]{2}\\.[0-9]{2} Ask=26[0-9]{2}\\.[0-9]{2} "
                           "LP=TICKS"));
  EXPECT_EQ(lines[check + 3], kPressCtrlC);
  tickService.terminate();
  EXPECT_TRUE(tickService.waitForLine("tick-service: stopped"));
  for (const auto& line : tickService.lines())
    EXPECT_EQ(line.find("Sanitizer"), std::string::npos) << line;
}

}  // namespace
}  // namespace monitor::test
