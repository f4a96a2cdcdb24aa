// The place-order program itself against the simulated provider: orders that fill, rest and
// are canceled, a cancel that comes too late, and a quantity that never leaves the gateway;
// each run a process of its own, as people run it, with its exit status.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "test_support.hpp"

namespace place_order {
namespace {

using fix::test::ChildProcess;
using fix::test::TempDir;
using namespace std::chrono_literals;

// Built beside the test program.
std::string toolBinary() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "place-order").string();
}

// provider-sim on a free port, quoting often so that the market orders find a price at once.
class Simulator {
 public:
  Simulator() : process_({fix::test::peerBinary("provider-sim"), "--port", "0", "--rate", "20"}) {
    const std::string ready = "provider-sim listening on 127.0.0.1:";
    if (!process_.waitForLine(ready, 20s)) return;
    for (const auto& line : process_.lines())
      if (auto at = line.find(ready); at != std::string::npos)
        port_ = std::stoi(line.substr(at + ready.size()));
  }
  int port() const { return port_; }
  ChildProcess& process() { return process_; }

 private:
  ChildProcess process_;
  int port_ = 0;
};

struct Outcome {
  int exit = -1;
  std::vector<std::string> lines;  // standard output
  std::string log;                 // standard error: the gateway's log

  bool has(std::string_view start) const {
    for (const auto& l : lines)
      if (l.starts_with(start)) return true;
    return false;
  }
  // The value of `key=` in the first line that starts with `start`.
  std::string value(std::string_view start, std::string_view key) const {
    const std::string k = std::string(key) + "=";
    for (const auto& l : lines) {
      if (!l.starts_with(start)) continue;
      const size_t at = l.find(k);
      if (at == std::string::npos) continue;
      const size_t from = at + k.size();
      return l.substr(from, l.find(' ', from) - from);
    }
    return "";
  }
  std::string dump() const {
    return fmt::format("exit {}\n{}\n--- log\n{}", exit, fmt::join(lines, "\n"), log);
  }
};

// Runs place-order to its end with a store of its own across the runs of one test, and only
// the variables given here: nothing of the developer's environment (a FIX_CONFIG, say) leaks in.
class Tool {
 public:
  Tool(int port, std::map<std::string, std::string> env) : env_(std::move(env)) {
    env_["ORLEQ_USE_PROXY"] = "false";
    env_["ORLEQ_HOST"] = "127.0.0.1";
    env_["ORLEQ_PORT"] = std::to_string(port);
    env_["FIX_STORE_DIR"] = store_.path();
  }

  Outcome run(const std::vector<std::string>& args) {
    const std::string logFile = store_.file(fmt::format("run-{}.log", ++runs_));
    std::vector<std::string> argv = {"/usr/bin/env", "-i"};
    for (const char* kept : {"PATH", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
      if (const char* v = std::getenv(kept)) argv.push_back(fmt::format("{}={}", kept, v));
    for (const auto& [k, v] : env_) argv.push_back(fmt::format("{}={}", k, v));
    argv.insert(argv.end(),
                {"/bin/sh", "-c", fmt::format("exec \"$0\" \"$@\" 2>'{}'", logFile), toolBinary()});
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess child(argv);
    Outcome out;
    out.exit = child.waitExit(20s).value_or(-1);
    out.lines = child.lines();
    out.log = fix::test::readFile(logFile);
    return out;
  }

 private:
  TempDir store_;
  std::map<std::string, std::string> env_;
  int runs_ = 0;
};

constexpr std::string_view kLoggedOut = "[FIX] Sent Logout to ORLEQ Trading Account";

TEST(PlaceOrderProgram, AMarketBuyFillsAndItsCancelComesTooLate) {
  Simulator sim;
  ASSERT_GT(sim.port(), 0) << "is provider-sim built?";
  Tool tool(sim.port(), {{"ORLEQ_TRADING_ACCOUNT", "DEMO"}});

  const Outcome buy =
      tool.run({"--side", "buy", "--qty", "1", "--symbol", "XAUUSD", "--type", "market"});
  ASSERT_EQ(buy.exit, 0) << buy.dump();
  const std::string id = buy.value("Order sent:", "ClOrdID");
  ASSERT_FALSE(id.empty()) << buy.dump();
  EXPECT_TRUE(buy.has("Logged on")) << buy.dump();
  EXPECT_TRUE(
      buy.has(fmt::format("Report: ExecType=FILLED OrdStatus=FILLED ClOrdID={} Last=1 @ ", id)))
      << buy.dump();
  EXPECT_TRUE(buy.has(fmt::format("Order: ClOrdID={} OrderID=", id))) << buy.dump();
  EXPECT_EQ(buy.value("Order: ", "OrdStatus"), "FILLED") << buy.dump();
  EXPECT_EQ(buy.value("Order: ", "CumQty"), "1") << buy.dump();
  EXPECT_EQ(buy.value("Order: ", "LeavesQty"), "0") << buy.dump();
  EXPECT_TRUE(buy.has("Position: XAUUSD BUY 1 @ ")) << buy.dump();
  EXPECT_EQ(buy.lines.end()[-2], "Result: filled (exit 0)") << buy.dump();
  EXPECT_EQ(buy.lines.back(), "Logged out") << buy.dump();
  EXPECT_NE(buy.log.find(kLoggedOut), std::string::npos) << buy.dump();
  EXPECT_TRUE(sim.process().waitForLine(fmt::format("order ORLEQ1 ClOrdID={} ", id)));

  // A later run knows the order only by what the command line says of it.
  const Outcome cancel =
      tool.run({"--cancel", id, "--symbol", "XAUUSD", "--side", "buy", "--qty", "1"});
  EXPECT_EQ(cancel.exit, 1) << cancel.dump();
  EXPECT_TRUE(cancel.has("Cancel rejected: ClOrdID=")) << cancel.dump();
  EXPECT_EQ(cancel.value("Cancel rejected:", "OrigClOrdID"), id) << cancel.dump();
  EXPECT_EQ(cancel.value("Cancel rejected:", "OrdStatus"), "FILLED") << cancel.dump();
  EXPECT_TRUE(cancel.has(fmt::format("Order: ClOrdID={} ", id))) << cancel.dump();
  EXPECT_EQ(cancel.value("Order: ", "OrdStatus"), "FILLED") << cancel.dump();
  EXPECT_TRUE(cancel.has("Position: XAUUSD BUY 1 @ ")) << cancel.dump();
  EXPECT_EQ(cancel.lines.end()[-2], "Result: cancel rejected (exit 1)") << cancel.dump();
  EXPECT_NE(cancel.log.find(kLoggedOut), std::string::npos) << cancel.dump();
}

TEST(PlaceOrderProgram, ALimitFarFromTheMarketRestsUntilCanceled) {
  Simulator sim;
  ASSERT_GT(sim.port(), 0) << "is provider-sim built?";
  // No trading account: no position is asked for, and the run says so.
  Tool tool(sim.port(), {});

  const Outcome rest = tool.run(
      {"--side", "buy", "--qty", "1", "--symbol", "XAUUSD", "--type", "limit", "--price", "100"});
  ASSERT_EQ(rest.exit, 0) << rest.dump();
  const std::string id = rest.value("Order sent:", "ClOrdID");
  ASSERT_FALSE(id.empty()) << rest.dump();
  EXPECT_TRUE(rest.has(fmt::format("Report: ExecType=NEW OrdStatus=NEW ClOrdID={} ", id)))
      << rest.dump();
  EXPECT_EQ(rest.value("Order: ", "OrdStatus"), "NEW") << rest.dump();
  EXPECT_EQ(rest.value("Order: ", "Price"), "100") << rest.dump();
  EXPECT_TRUE(rest.has("Positions: not requested: no account")) << rest.dump();
  EXPECT_EQ(rest.lines.end()[-2], "Result: resting (exit 0)") << rest.dump();

  const Outcome cancel =
      tool.run({"--cancel", id, "--symbol", "XAUUSD", "--side", "buy", "--qty", "1"});
  EXPECT_EQ(cancel.exit, 0) << cancel.dump();
  const std::string cancelID = cancel.value("Cancel sent:", "ClOrdID");
  EXPECT_EQ(cancel.value("Cancel sent:", "OrigClOrdID"), id) << cancel.dump();
  EXPECT_TRUE(
      cancel.has(fmt::format("Report: ExecType=CANCELED OrdStatus=CANCELED ClOrdID={} ", cancelID)))
      << cancel.dump();
  EXPECT_EQ(cancel.value("Order: ", "OrdStatus"), "CANCELED") << cancel.dump();
  EXPECT_EQ(cancel.lines.end()[-2], "Result: canceled (exit 0)") << cancel.dump();
  EXPECT_NE(cancel.log.find(kLoggedOut), std::string::npos) << cancel.dump();
}

TEST(PlaceOrderProgram, AZeroQuantityNeverLeavesTheGateway) {
  Simulator sim;
  ASSERT_GT(sim.port(), 0) << "is provider-sim built?";
  Tool tool(sim.port(), {{"ORLEQ_TRADING_ACCOUNT", "DEMO"}});

  const Outcome zero =
      tool.run({"--side", "buy", "--qty", "0", "--symbol", "XAUUSD", "--type", "market"});
  EXPECT_EQ(zero.exit, 1) << zero.dump();
  EXPECT_TRUE(zero.has("Refused by the gateway, nothing sent: invalid quantity")) << zero.dump();
  EXPECT_FALSE(zero.has("Order sent")) << zero.dump();
  EXPECT_FALSE(zero.has("Position")) << zero.dump();
  EXPECT_EQ(zero.lines.end()[-2], "Result: refused (exit 1)") << zero.dump();
  EXPECT_EQ(zero.log.find("NewOrderSingle"), std::string::npos) << zero.dump();
  EXPECT_NE(zero.log.find(kLoggedOut), std::string::npos) << zero.dump();
  // The provider saw the session come and go, and nothing in between.
  ASSERT_TRUE(sim.process().waitForLine("logout ORLEQ1"));
  for (const std::string& line : sim.process().lines()) {
    EXPECT_FALSE(line.starts_with("order ") || line.starts_with("reject ") ||
                 line.starts_with("positions "))
        << line;
  }
}

}  // namespace
}  // namespace place_order
