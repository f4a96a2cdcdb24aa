// place-order's command line: what to send (a new order, or a cancel of an order placed
// before) and on which session. The parser checks the shape of a command line (which options
// go together, which are missing, that numbers are numbers); whether a quantity or price can
// be sent is the gateway's own check, so that the rule lives in one place.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fixgw/orders.hpp"

namespace place_order {

using namespace std::chrono_literals;

enum class Action { Place, Cancel };

struct Arguments {
  Action action = Action::Place;
  std::string session = "ORLEQ1";
  std::string symbol;
  fix::Side side = fix::Side::Buy;
  double qty = 0;
  fix::OrdType type = fix::OrdType::Market;
  std::optional<double> price;
  std::optional<double> stopPrice;
  fix::TimeInForce tif = fix::TimeInForce::Day;
  // Empty: the session's trading account.
  std::string account;
  // How long to wait for the order to end or rest once it is sent.
  std::chrono::milliseconds wait = 10s;
  // With Action::Cancel: the ClOrdID of the order to cancel.
  std::string cancelClOrdID;

  bool operator==(const Arguments&) const = default;
};

struct ParseOutcome {
  enum class Kind { Run, Help, Error };
  Kind kind = Kind::Error;
  Arguments arguments;  // Kind::Run
  std::string error;    // Kind::Error: one line, without the usage text
};

// `args` without the program name.
ParseOutcome parseArguments(const std::vector<std::string_view>& args);

// The usage text, several lines ending in a line feed.
std::string_view usage();

// The words of the command line and of the tool's output.
std::string_view sideWord(fix::Side side);
std::string_view typeWord(fix::OrdType type);
std::string_view tifWord(fix::TimeInForce tif);

}  // namespace place_order
