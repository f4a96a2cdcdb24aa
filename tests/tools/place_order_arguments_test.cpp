// place-order's command line: each line either makes the options the run is given, or is
// refused with one line that says what is wrong.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "arguments.hpp"

namespace place_order {

// Read by gtest when a case fails.
void PrintTo(const Arguments& a, std::ostream* os) {
  *os << fmt::format(
      "{{action={} session={} symbol={} side={} qty={} type={} price={} stop={} tif={} "
      "account={} wait={}ms cancel={}}}",
      a.action == Action::Place ? "place" : "cancel", a.session, a.symbol, sideWord(a.side), a.qty,
      typeWord(a.type), a.price ? fmt::format("{}", *a.price) : "-",
      a.stopPrice ? fmt::format("{}", *a.stopPrice) : "-", tifWord(a.tif), a.account,
      a.wait.count(), a.cancelClOrdID);
}

namespace {

// Words split at spaces; an empty value is written "--option=".
std::vector<std::string> words(const std::string& line) {
  // Extraction skips runs of whitespace, so an empty line gives no words at all and the parser
  // sees an empty argument list. A value with a space in it cannot be written in these cases.
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

ParseOutcome parse(const std::string& line) {
  // The views given to the parser point into these strings, so the vector has to stay alive until
  // the call has returned. No program name is put in front: the parser gets the options alone.
  const std::vector<std::string> w = words(line);
  return parseArguments(std::vector<std::string_view>(w.begin(), w.end()));
}

// A market buy of 1 XAUUSD on ORLEQ1, changed by `change`.
Arguments order(const std::function<void(Arguments&)>& change = {}) {
  // Fields not set here keep the defaults of Arguments, such as the session, the time in force and
  // the wait. A case that compares with order() therefore also checks that the parser leaves those
  // defaults alone.
  Arguments a;
  a.symbol = "XAUUSD";
  a.side = fix::Side::Buy;
  a.qty = 1;
  a.type = fix::OrdType::Market;
  // A default-made std::function is empty and tests false; calling it would throw
  // std::bad_function_call, so order() without an argument has to skip the call.
  if (change) change(a);
  return a;
}

// Complete and valid as it stands, so a case can append one option and know that any error comes
// from that option. An option already in here counts as given twice when it is appended, which the
// "--side sell" case relies on.
const std::string kMarket = "--side buy --qty 1 --symbol XAUUSD --type market";
const std::string kCancel = "--cancel ORLEQ1-20261217-7 --symbol XAUUSD --side buy --qty 1";

// The alternative held by `want` also says which outcome is expected: Arguments means the line
// must parse to a run, a string means it must be refused with exactly that text.
struct Case {
  std::string line;
  std::variant<Arguments, std::string> want;  // the options, or the error
};

TEST(PlaceOrderArguments, LinesMakeOptionsOrSayWhatIsWrong) {
  const std::vector<Case> cases = {
      // Orders of each type, with the defaults filled in.
      {kMarket, order()},
      {"--type market --symbol XAUUSD --qty 1 --side buy", order()},
      {"--side sell --qty 0.25 --symbol EURUSD --type limit --price 1.085 --tif gtc",
       order([](Arguments& a) {
         // The lambda changes what differs from the market buy; whatever it leaves out is still
         // compared, with the value from order().
         a.side = fix::Side::Sell;
         a.qty = 0.25;
         a.symbol = "EURUSD";
         a.type = fix::OrdType::Limit;
         a.price = 1.085;
         a.tif = fix::TimeInForce::GoodTillCancel;
       })},
      {"--side=buy --qty=2 --symbol=XAUUSD --type=stop --stop-price=2700 --tif=ioc",
       order([](Arguments& a) {
         a.qty = 2;
         a.type = fix::OrdType::Stop;
         a.stopPrice = 2700;
         a.tif = fix::TimeInForce::ImmediateOrCancel;
       })},
      {"--side buy --qty 1 --symbol XAUUSD --type stop-limit --price 2701.5 --stop-price 2700 "
       "--tif fok --session ORLEQ2 --account ACC-9 --wait 2.5",
       order([](Arguments& a) {
         a.type = fix::OrdType::StopLimit;
         a.price = 2701.5;
         a.stopPrice = 2700;
         a.tif = fix::TimeInForce::FillOrKill;
         a.session = "ORLEQ2";
         a.account = "ACC-9";
         // The command line takes seconds, with fractions, and the options hold milliseconds:
         // "--wait 2.5" becomes 2500.
         a.wait = std::chrono::milliseconds(2500);
       })},
      {kMarket + " --wait 0", order([](Arguments& a) { a.wait = std::chrono::milliseconds(0); })},
      // Whether a quantity can be sent is the gateway's check, not the command line's.
      {"--side buy --qty 0 --symbol XAUUSD --type market", order([](Arguments& a) { a.qty = 0; })},
      {"--side buy --qty -1 --symbol XAUUSD --type market",
       order([](Arguments& a) { a.qty = -1; })},
      // Cancels.
      {kCancel, order([](Arguments& a) {
         // The expected value starts from order() here too, so it keeps the Market type although a
         // cancel line names none. The symbol, side and quantity are the same as in kCancel and
         // need no change.
         a.action = Action::Cancel;
         a.cancelClOrdID = "ORLEQ1-20261217-7";
       })},
      {kCancel + " --account A --wait 1", order([](Arguments& a) {
         a.action = Action::Cancel;
         a.cancelClOrdID = "ORLEQ1-20261217-7";
         a.account = "A";
         // One whole second on the line, 1000 ms in the options.
         a.wait = std::chrono::milliseconds(1000);
       })},

      // What is missing.
      {"", "--symbol is missing"},
      {"--side buy --qty 1 --symbol XAUUSD", "--type is missing"},
      {"--qty 1 --symbol XAUUSD --type market", "--side is missing"},
      {"--side buy --symbol XAUUSD --type market", "--qty is missing"},
      {"--cancel X --symbol XAUUSD --side buy", "--qty is missing"},
      {"--side buy --qty 1 --type market --symbol", "--symbol needs a value"},
      {"--side buy --qty 1 --type market --symbol=", "--symbol is empty"},
      {kMarket + " --session=", "--session is empty"},
      {kMarket + " --account=", "--account is empty"},
      {"--cancel= --symbol XAUUSD --side buy --qty 1", "--cancel is empty"},
      // Values that are not of their kind.
      {"--side hold --qty 1 --symbol XAUUSD --type market",
       "--side: expected buy|sell, got 'hold'"},
      {"--side buy --qty 1 --symbol XAUUSD --type fast",
       "--type: expected market|limit|stop|stop-limit, got 'fast'"},
      {kMarket + " --tif week", "--tif: expected day|gtc|ioc|fok, got 'week'"},
      {"--side buy --qty ten --symbol XAUUSD --type market", "--qty: expected a number, got 'ten'"},
      {"--side buy --qty 1x --symbol XAUUSD --type market", "--qty: expected a number, got '1x'"},
      {"--side buy --qty nan --symbol XAUUSD --type market", "--qty: expected a number, got 'nan'"},
      {"--side buy --qty inf --symbol XAUUSD --type market", "--qty: expected a number, got 'inf'"},
      {"--side buy --qty 1 --symbol XAUUSD --type limit --price cheap",
       "--price: expected a number, got 'cheap'"},
      {kMarket + " --wait -1", "--wait: expected seconds from 0 to 86400, got '-1'"},
      {kMarket + " --wait 86401", "--wait: expected seconds from 0 to 86400, got '86401'"},
      {kMarket + " --wait soon", "--wait: expected seconds from 0 to 86400, got 'soon'"},
      // Prices that the order type needs, or does not take.
      {"--side buy --qty 1 --symbol XAUUSD --type limit", "a limit order needs --price"},
      {"--side buy --qty 1 --symbol XAUUSD --type stop", "a stop order needs --stop-price"},
      {"--side buy --qty 1 --symbol XAUUSD --type stop-limit --stop-price 2",
       "a stop-limit order needs --price"},
      {"--side buy --qty 1 --symbol XAUUSD --type stop-limit --price 2",
       "a stop-limit order needs --stop-price"},
      {kMarket + " --price 5", "--price does not go with a market order"},
      {kMarket + " --stop-price 5", "--stop-price does not go with a market order"},
      {"--side buy --qty 1 --symbol XAUUSD --type stop --stop-price 6 --price 5",
       "--price does not go with a stop order"},
      {"--side buy --qty 1 --symbol XAUUSD --type limit --price 5 --stop-price 6",
       "--stop-price does not go with a limit order"},
      // What a cancel does not take: the order is the one placed before.
      {kCancel + " --type market", "--type does not go with --cancel"},
      {kCancel + " --price 5", "--price does not go with --cancel"},
      {kCancel + " --stop-price 5", "--stop-price does not go with --cancel"},
      {kCancel + " --tif gtc", "--tif does not go with --cancel"},
      // The line itself.
      {kMarket + " --side sell", "--side is given more than once"},
      {kMarket + " --colour red", "unknown option: --colour"},
      {kMarket + " -q", "unknown option: -q"},
      {kMarket + " now", "unexpected argument: now"},
  };
  for (const Case& c : cases) {
    // Adds the command line to each failure reported in this round of the loop; without it a
    // failure would not tell which row it belongs to.
    SCOPED_TRACE(c.line);
    const ParseOutcome got = parse(c.line);
    // get_if gives null when the row holds an error text, which leads to the other branch.
    if (const auto* want = std::get_if<Arguments>(&c.want)) {
      // ASSERT leaves the whole test at the first row with the wrong kind, since the options mean
      // nothing without a run; the parser's error is printed to show why. A wrong value below is
      // an EXPECT, so the remaining rows are still tried.
      ASSERT_EQ(got.kind, ParseOutcome::Kind::Run) << got.error;
      EXPECT_EQ(got.arguments, *want);
    } else {
      ASSERT_EQ(got.kind, ParseOutcome::Kind::Error);
      // The whole text is compared, so a change of wording in the parser needs the same change in
      // the table.
      EXPECT_EQ(got.error, std::get<std::string>(c.want));
    }
  }
}

TEST(PlaceOrderArguments, HelpWinsOverEverythingElse) {
  // The last line has an unknown option before -h, so help must win even over an error that stands
  // earlier on the line. In the third, help comes after an order that would run by itself.
  for (const std::string& line :
       std::vector<std::string>{"--help", "-h", kMarket + " --help", "--colour red -h"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(parse(line).kind, ParseOutcome::Kind::Help);
  }
}

TEST(PlaceOrderArguments, UsageNamesEveryOptionAndTheExitStatuses) {
  // Copied into a string of its own, so that it can be searched and its last character read
  // whatever type usage() returns.
  const std::string text(usage());
  // A plain substring search is enough even for "--price": "--stop-price" has one hyphen before
  // "price", so it cannot stand in for the shorter name. A new option has to be added to this list
  // by hand.
  for (const char* option : {"--side", "--qty", "--symbol", "--type", "--price", "--stop-price",
                             "--tif", "--session", "--account", "--wait", "--cancel"})
    EXPECT_NE(text.find(option), std::string::npos) << option;
  EXPECT_NE(text.find("Exit status"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace place_order
