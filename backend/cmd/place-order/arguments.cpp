/*
 * Turns a command line into a ParseOutcome: a request for the usage text, an error message, or
 * filled-in Arguments ready to run. Parsing takes two passes: the first splits the words into
 * option/value pairs and stops at an unknown, repeated or valueless option, the second reads those
 * pairs by name, converts them and checks which go together. Helpers in the second pass throw on
 * the first problem, and one catch turns that into the error outcome. Small word tables map the
 * typed words to the FIX enums, and the functions at the end give the upper-case words used in
 * output.
 */
#include "arguments.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <utility>

#include <fmt/format.h>

namespace place_order {

namespace {

// The defaults named here repeat the initializers in Arguments, and the word lists repeat the
// tables below. Nothing ties them together, so change both.
constexpr std::string_view kUsage =
    "usage: place-order --side buy|sell --qty N --symbol SYMBOL\n"
    "                   --type market|limit|stop|stop-limit [--price P] [--stop-price P]\n"
    "                   [--tif day|gtc|ioc|fok] [--session ID] [--account A] [--wait SECONDS]\n"
    "       place-order --cancel CLORDID --symbol SYMBOL --side buy|sell --qty N\n"
    "                   [--session ID] [--account A] [--wait SECONDS]\n"
    "\n"
    "  --price        the limit price: needed by limit and stop-limit orders, taken by no other\n"
    "  --stop-price   the stop price: needed by stop and stop-limit orders, taken by no other\n"
    "  --tif          time in force (default day)\n"
    "  --session      the gateway session to trade on (default ORLEQ1)\n"
    "  --account      the account of a new order and of the position request (default: the\n"
    "                 session's trading account, ORLEQ_TRADING_ACCOUNT)\n"
    "  --wait         seconds to wait for the order to fill, rest or end (default 10)\n"
    "  --cancel       cancel the order placed under CLORDID, which --symbol, --side and --qty\n"
    "                 describe\n"
    "\n"
    "The session is configured from the environment (ORLEQ_HOST, ORLEQ_PORT, ORLEQ_USE_PROXY,\n"
    "ORLEQ_TRADING_ACCOUNT, FIX_STORE_DIR, ...) or from the settings file FIX_CONFIG names.\n"
    "Exit status: 0 filled, resting, or canceled as asked; 1 rejected (by the provider or by\n"
    "the gateway's checks) or ended without a fill; 2 usage error or no logon; 3 no final\n"
    "answer within --wait.\n";

// The longest --wait taken: a day, far beyond any answer worth waiting for.
constexpr double kMaxWaitSeconds = 86400;

constexpr std::array<std::pair<std::string_view, fix::Side>, 2> kSides = {{
    {"buy", fix::Side::Buy},
    {"sell", fix::Side::Sell},
}};
// Read in both directions: lookup() turns the typed word into the enum, and wordOf() turns the
// enum back into the same word for error messages.
constexpr std::array<std::pair<std::string_view, fix::OrdType>, 4> kTypes = {{
    {"market", fix::OrdType::Market},
    {"limit", fix::OrdType::Limit},
    {"stop", fix::OrdType::Stop},
    {"stop-limit", fix::OrdType::StopLimit},
}};
constexpr std::array<std::pair<std::string_view, fix::TimeInForce>, 4> kTifs = {{
    {"day", fix::TimeInForce::Day},
    {"gtc", fix::TimeInForce::GoodTillCancel},
    {"ioc", fix::TimeInForce::ImmediateOrCancel},
    {"fok", fix::TimeInForce::FillOrKill},
}};

// Every option takes a value.
constexpr std::array<std::string_view, 11> kOptions = {
    "--side", "--qty",     "--symbol",  "--type", "--price",  "--stop-price",
    "--tif",  "--session", "--account", "--wait", "--cancel",
};

// Matches the whole word and its case, so "buy" is found and "BUY" is not.
template <typename T, size_t N>
std::optional<T> lookup(const std::array<std::pair<std::string_view, T>, N>& table,
                        std::string_view word) {
  for (const auto& [w, value] : table)
    if (w == word) return value;
  return std::nullopt;
}

template <typename T, size_t N>
std::string_view wordOf(const std::array<std::pair<std::string_view, T>, N>& table, T value) {
  for (const auto& [w, v] : table)
    if (v == value) return w;
  return "?";
}

// A finite decimal number, the whole of `text`.
std::optional<double> number(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  // The fixed format takes no exponent: "1e3" stops at the "e", which leaves ptr short of end and
  // fails the check below. A leading minus is accepted, a leading plus or space is not.
  auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
  // from_chars also reads "inf" and "nan" without an error, so finiteness needs its own test.
  if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Thrown by the helpers that build() calls and caught there, so it never leaves the parser.
struct Failure {
  std::string message;
};

class Parser {
 public:
  ParseOutcome run(const std::vector<std::string_view>& args) {
    // Asking for help is answered whatever else the line holds.
    for (std::string_view arg : args) {
      if (arg == "-h" || arg == "--help") {
        ParseOutcome help;
        help.kind = ParseOutcome::Kind::Help;
        return help;
      }
    }
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string_view arg = args[i];
      std::string_view name = arg;
      std::optional<std::string_view> value;
      // Splits at the first "=" only, so a value may itself contain one. "--account=" yields a
      // value that is present but empty, which is different from an option left out.
      if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
      }
      if (!arg.starts_with("-")) return fail(fmt::format("unexpected argument: {}", arg));
      // An option missing from kOptions is refused here, before build() could read it.
      if (std::find(kOptions.begin(), kOptions.end(), name) == kOptions.end())
        return fail(fmt::format("unknown option: {}", name));
      if (!value) {
        if (i + 1 == args.size()) return fail(fmt::format("{} needs a value", name));
        // The next argument is taken as it stands, even if it begins with a dash. That lets "--qty
        // -5" through as the value -5 instead of an unknown option.
        value = args[++i];
      }
      // emplace leaves an existing entry alone and reports false, so "--qty 1 --qty=2" is an error
      // and neither value silently wins.
      if (!given_.emplace(name, *value).second)
        return fail(fmt::format("{} is given more than once", name));
    }
    return build();
  }

 private:
  static ParseOutcome fail(std::string message) {
    ParseOutcome out;
    out.kind = ParseOutcome::Kind::Error;
    out.error = std::move(message);
    return out;
  }

  // Only reads: the entry stays in given_, so the order of calls does not change what later ones
  // see.
  std::optional<std::string_view> take(std::string_view name) {
    auto it = given_.find(name);
    if (it == given_.end()) return std::nullopt;
    return it->second;
  }

  // A value that must be there and not empty.
  std::string_view required(std::string_view name) {
    std::optional<std::string_view> v = take(name);
    if (!v) throw Failure{fmt::format("{} is missing", name)};
    if (v->empty()) throw Failure{fmt::format("{} is empty", name)};
    return *v;
  }

  // An absent option gives the fallback, but one given with an empty value is an error.
  std::string_view nonEmpty(std::string_view name, std::string_view fallback) {
    std::optional<std::string_view> v = take(name);
    if (!v) return fallback;
    if (v->empty()) throw Failure{fmt::format("{} is empty", name)};
    return *v;
  }

  template <typename T, size_t N>
  static T word(const std::array<std::pair<std::string_view, T>, N>& table, std::string_view name,
                std::string_view value) {
    if (std::optional<T> found = lookup(table, value)) return *found;
    std::string choices;
    // Joins the table's words for the message, for example "buy|sell".
    for (const auto& [w, v] : table) choices += (choices.empty() ? "" : "|") + std::string(w);
    throw Failure{fmt::format("{}: expected {}, got '{}'", name, choices, value)};
  }

  static double amount(std::string_view name, std::string_view value) {
    if (std::optional<double> n = number(value)) return *n;
    throw Failure{fmt::format("{}: expected a number, got '{}'", name, value)};
  }

  void refuse(std::string_view name, std::string_view why) {
    if (given_.count(name)) throw Failure{fmt::format("{} {}", name, why)};
  }

  // Problems are reported in the order of the checks here, not in the order typed, and only the
  // first one is reported.
  ParseOutcome build() {
    try {
      Arguments a;
      // The fallback is the field's own initial value, so leaving the option out keeps the
      // default.
      a.session = nonEmpty("--session", a.session);
      a.account = nonEmpty("--account", "");
      if (std::optional<std::string_view> wait = take("--wait")) {
        std::optional<double> seconds = number(*wait);
        if (!seconds || *seconds < 0 || *seconds > kMaxWaitSeconds)
          throw Failure{fmt::format("--wait: expected seconds from 0 to {}, got '{}'",
                                    kMaxWaitSeconds, *wait)};
        // The range check comes first, so the rounding works on a bounded, finite number: 0.25
        // becomes 250 ms, and the maximum becomes 86400000 ms.
        a.wait = std::chrono::milliseconds(std::llround(*seconds * 1000));
      }
      a.symbol = required("--symbol");
      a.side = word(kSides, "--side", required("--side"));
      a.qty = amount("--qty", required("--qty"));

      if (std::optional<std::string_view> cancel = take("--cancel")) {
        if (cancel->empty()) throw Failure{"--cancel is empty"};
        a.action = Action::Cancel;
        a.cancelClOrdID = *cancel;
        // These options are refused rather than ignored, so a line that mixes a cancel with a new
        // order's terms does not run.
        for (std::string_view name : {"--type", "--price", "--stop-price", "--tif"})
          refuse(name, "does not go with --cancel");
        return run(std::move(a));
      }

      a.type = word(kTypes, "--type", required("--type"));
      if (std::optional<std::string_view> tif = take("--tif")) a.tif = word(kTifs, "--tif", *tif);
      // A stop-limit order sets both flags and so needs both prices; a market order sets neither
      // and refuses both.
      const bool wantsPrice = a.type == fix::OrdType::Limit || a.type == fix::OrdType::StopLimit;
      const bool wantsStop = a.type == fix::OrdType::Stop || a.type == fix::OrdType::StopLimit;
      const std::string_view type = wordOf(kTypes, a.type);
      if (std::optional<std::string_view> price = take("--price")) {
        if (!wantsPrice) throw Failure{fmt::format("--price does not go with a {} order", type)};
        a.price = amount("--price", *price);
      } else if (wantsPrice) {
        throw Failure{fmt::format("a {} order needs --price", type)};
      }
      if (std::optional<std::string_view> stop = take("--stop-price")) {
        if (!wantsStop)
          throw Failure{fmt::format("--stop-price does not go with a {} order", type)};
        a.stopPrice = amount("--stop-price", *stop);
      } else if (wantsStop) {
        throw Failure{fmt::format("a {} order needs --stop-price", type)};
      }
      return run(std::move(a));
    } catch (const Failure& f) {
      return fail(f.message);
    }
  }

  static ParseOutcome run(Arguments a) {
    ParseOutcome out;
    out.kind = ParseOutcome::Kind::Run;
    out.arguments = std::move(a);
    return out;
  }

  // Keys and values are views into the caller's argument text, which must outlive the parser. The
  // text fields of Arguments are strings and hold their own copies.
  std::map<std::string_view, std::string_view, std::less<>> given_;
};

}  // namespace

ParseOutcome parseArguments(const std::vector<std::string_view>& args) {
  // Each call gets a new Parser, because given_ is never cleared and a second run would see the
  // first one's options as duplicates.
  return Parser().run(args);
}

std::string_view usage() {
  return kUsage;
}

std::string_view sideWord(fix::Side side) {
  return side == fix::Side::Buy ? "BUY" : side == fix::Side::Sell ? "SELL" : "?";
}

std::string_view typeWord(fix::OrdType type) {
  switch (type) {
    case fix::OrdType::Market:
      return "MARKET";
    case fix::OrdType::Limit:
      return "LIMIT";
    case fix::OrdType::Stop:
      return "STOP";
    case fix::OrdType::StopLimit:
      return "STOP_LIMIT";
  }
  // Reached only by a value outside the named enumerators. With no default label above, a compiler
  // that checks enum switches can point out a missing case.
  return "?";
}

std::string_view tifWord(fix::TimeInForce tif) {
  switch (tif) {
    case fix::TimeInForce::Day:
      return "DAY";
    case fix::TimeInForce::GoodTillCancel:
      return "GTC";
    case fix::TimeInForce::ImmediateOrCancel:
      return "IOC";
    case fix::TimeInForce::FillOrKill:
      return "FOK";
  }
  return "?";
}

}  // namespace place_order
