// The simulated provider's order book: matching against quotes, cancel and replace, rejects,
// positions and trade reports.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "order_book.hpp"

namespace {

// Drives the simulated provider's order book with short text steps and compares its answers in an
// equally short form. run() parses a step with tagsOf(), calls the matching book method and passes
// the outcome to summary(), so a scenario reads as a list of requests and replies. Orders fill
// only against the latest quote, so a test sends quotes before the orders that depend on them.
// Tests that need reject texts, session names or identifiers call the book directly, because the
// summary leaves those out.
const char kClient[] = "ORLEQ2";
const char kTime[] = "20250102-03:04:05.678";

// The book knows two symbols and has no quote yet. "RUN" becomes part of its identifiers, as in
// ORD-RUN-1, and the fixed clock makes the times comparable.
sim::OrderBook makeBook() {
  return sim::OrderBook({"XAUUSD", "EURUSD"}, "RUN", [] { return std::string(kTime); });
}

// Steps are written like FIX messages, "D|11=C1|55=XAUUSD|54=1|38=1|40=1", with the tags the
// provider reads: D, F, G and H are the order requests, Q a quote (55, 132 bid, 133 offer).
std::map<int, std::string> tagsOf(const std::string& step, std::string& type) {
  // The text before the first bar is the message type and comes back through the reference. Each
  // field is split at its first equals sign, so a value may contain another one.
  std::map<int, std::string> tags;
  std::istringstream in(step);
  std::getline(in, type, '|');
  std::string field;
  while (std::getline(in, field, '|')) {
    const size_t equals = field.find('=');
    tags[std::stoi(field.substr(0, equals))] = field.substr(equals + 1);
  }
  return tags;
}

// The answers in short: "<150>/<39>" per ExecutionReport, followed by " <32>@<31>" for a fill
// and " (103=<reason>)" for a reject; "9:<434> <39>/<102>" per OrderCancelReject.
std::string summary(const std::vector<sim::ExecReport>& reports,
                    const std::vector<sim::CancelReject>& rejects) {
  std::vector<std::string> answers;
  for (const sim::ExecReport& r : reports) {
    std::string answer = std::string(1, r.execType) + "/" + r.order.status;
    // Quantity and price are shown only for a fill, so a report such as "0/0" stays short even if
    // it carries them.
    if (r.execType == sim::code::kExecTrade)
      answer += " " + sim::formatDecimal(r.lastQty, 0) + "@" + sim::formatDecimal(r.lastPx, 0);
    if (r.rejectReason >= 0) answer += " (103=" + std::to_string(r.rejectReason) + ")";
    answers.push_back(answer);
  }
  for (const sim::CancelReject& r : rejects) {
    answers.push_back(std::string("9:") + r.responseTo + " " + r.ordStatus + "/" +
                      std::to_string(r.reason));
  }
  // With no reports and no rejects the result is an empty string, which is how a scenario states
  // that a quote moved nothing.
  std::string joined;
  for (const std::string& answer : answers) joined += (joined.empty() ? "" : ", ") + answer;
  return joined;
}

// Runs one step for kClient (or for the session named by 49) and returns its summary.
std::string run(sim::OrderBook& book, const std::string& step) {
  std::string type;
  std::map<int, std::string> t = tagsOf(step, type);
  // A tag missing from the step reads as an empty string through operator[], so the book sees the
  // same input for a left-out field as for one without a value.
  const std::string session = t.count(49) ? t[49] : kClient;
  sim::Outcome out;
  if (type == "Q") {
    sim::Quote quote;
    // A quote step has to give both 132 and 133, since stod throws on an empty string.
    quote.bid = std::stod(t[132]);
    quote.offer = std::stod(t[133]);
    for (sim::SessionReport& r : book.onQuote(t[55], quote)) out.reports.push_back(r.report);
  } else if (type == "D") {
    // The values fill the request by position and are all strings, so swapping two tags would
    // still compile. The order differs between requests: cancel and replace start with 41, then 11
    // and 37.
    out = book.newOrder(session, {t[11], t[1], t[55], t[54], t[40], t[38], t[44], t[99], t[59]});
  } else if (type == "F") {
    out = book.cancel(session, {t[41], t[11], t[37], t[55], t[54]});
  } else if (type == "G") {
    out = book.replace(
        session, {t[41], t[11], t[37], t[1], t[55], t[54], t[38], t[40], t[44], t[99], t[59]});
  } else if (type == "H") {
    out = book.status(session, {t[11], t[37], t[55], t[54]});
  } else {
    ADD_FAILURE() << "bad step " << step;
  }
  return summary(out.reports, out.cancelRejects);
}

struct Step {
  const char* step;
  const char* want;
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

// Limits fill at their own price and market or triggered stop orders at the quote: a buy limit at
// 2650.20 fills at 2650.2 even when the offer drops to 2650.10, while a buy stop at 2651 fills at
// the offer of 2651.20. An accepted cancel also renames its order, so canceling X1 again answers
// "4/0" for a finished order and not "8/1" for an unknown one.
TEST(ProviderSimBook, MatchingCancelAndReplace) {
  // Every scenario starts from XAUUSD 2650.00 / 2650.40 and EURUSD 1.08500 / 1.08510.
  const std::vector<Scenario> scenarios = {
      {"market buy fills at the offer",
       {{"D|11=C1|55=XAUUSD|54=1|38=1|40=1", "0/0, F/2 1@2650.4"}}},
      {"market sell fills at the bid",
       {{"D|11=C1|55=XAUUSD|54=2|38=2.5|40=1", "0/0, F/2 2.5@2650"}}},
      {"limit buy rests until the offer comes down to it, and fills at its price",
       {{"D|11=C1|55=XAUUSD|54=1|38=1|40=2|44=2650.20", "0/0"},
        {"Q|55=XAUUSD|132=2649.90|133=2650.30", ""},
        {"Q|55=EURUSD|132=1.0|133=1.0", ""},
        {"Q|55=XAUUSD|132=2649.80|133=2650.10", "F/2 1@2650.2"},
        {"Q|55=XAUUSD|132=2640.00|133=2640.30", ""}}},
      {"limit sell rests until the bid comes up to it",
       {{"D|11=C1|55=XAUUSD|54=2|38=1|40=2|44=2650.20", "0/0"},
        {"Q|55=XAUUSD|132=2650.20|133=2650.60", "F/2 1@2650.2"}}},
      {"marketable limit fills at once at its own price",
       {{"D|11=C1|55=XAUUSD|54=1|38=1|40=2|44=2651", "0/0, F/2 1@2651"},
        {"D|11=C2|55=XAUUSD|54=2|38=1|40=2|44=2650", "0/0, F/2 1@2650"}}},
      {"buy stop triggers when the offer reaches it and fills at the offer",
       {{"D|11=C1|55=XAUUSD|54=1|38=1|40=3|99=2651", "0/0"},
        {"Q|55=XAUUSD|132=2650.50|133=2650.90", ""},
        {"Q|55=XAUUSD|132=2650.80|133=2651.20", "F/2 1@2651.2"}}},
      {"sell stop already reached on arrival fills at once at the bid",
       {{"D|11=C1|55=XAUUSD|54=2|38=1|40=3|99=2655", "0/0, F/2 1@2650"}}},
      {"triggered stop-limit rests as a limit until the quote crosses it",
       {{"D|11=C1|55=XAUUSD|54=2|38=1|40=4|99=2649.5|44=2649.8", "0/0"},
        {"Q|55=XAUUSD|132=2649.40|133=2649.70", ""},
        {"Q|55=XAUUSD|132=2649.80|133=2650.10", "F/2 1@2649.8"}}},
      {"IOC and FOK orders that cannot fill at once are canceled",
       {{"D|11=C1|55=XAUUSD|54=1|38=1|40=2|44=2600|59=3", "0/0, 4/4"},
        {"D|11=C2|55=XAUUSD|54=1|38=1|40=2|44=2600|59=4", "0/0, 4/4"},
        {"D|11=C3|55=XAUUSD|54=1|38=1|40=2|44=2660|59=3", "0/0, F/2 1@2660"}}},
      {"cancel of a resting order, then of the canceled one",
       {{"D|11=C1|55=XAUUSD|54=1|38=1|40=2|44=2600", "0/0"},
        {"F|41=C1|11=X1|55=XAUUSD|54=1", "4/4"},
        {"Q|55=XAUUSD|132=2590|133=2590.30", ""},
        {"F|41=X1|11=X2|55=XAUUSD|54=1", "9:1 4/0"}}},
      {"cancel of a filled order or an unknown one is rejected",
       {{"D|11=C1|55=XAUUSD|54=1|38=1|40=1", "0/0, F/2 1@2650.4"},
        {"F|41=C1|11=X1|55=XAUUSD|54=1", "9:1 2/0"},
        {"F|41=NOPE|11=X2|55=XAUUSD|54=1", "9:1 8/1"}}},
      {"cancel finds the order by OrderID when OrigClOrdID names none",
       {{"D|11=C1|55=XAUUSD|54=1|38=1|40=2|44=2600", "0/0"},
        {"F|41=OLD|37=ORD-RUN-1|11=X1|55=XAUUSD|54=1", "4/4"}}},
      {"replace to a marketable price fills at once",
       {{"D|11=C1|55=XAUUSD|54=1|38=1|40=2|44=2600", "0/0"},
        {"G|41=C1|11=C2|55=XAUUSD|54=1|38=3|40=2|44=2651", "5/0, F/2 3@2651"},
        {"H|11=C2|55=XAUUSD|54=1", "I/2"},
        {"H|11=C1|55=XAUUSD|54=1", "I/8"}}},
      {"replace keeps the stop price when 99 is left out",
       {{"D|11=C1|55=XAUUSD|54=1|38=1|40=3|99=2660", "0/0"},
        {"G|41=C1|11=C2|55=XAUUSD|54=1|38=2|40=3", "5/0"},
        {"G|41=C2|11=C3|55=XAUUSD|54=1|38=2|40=3|99=2650.40", "5/0, F/2 2@2650.4"}}},
      {"replace re-arms a triggered stop-limit against its new stop price",
       {{"D|11=C1|55=XAUUSD|54=1|38=1|40=4|99=2650.40|44=2600", "0/0"},
        {"G|41=C1|11=C2|55=XAUUSD|54=1|38=1|40=4|99=2660|44=2655", "5/0"},
        {"Q|55=XAUUSD|132=2659.70|133=2660.00", ""},
        {"Q|55=XAUUSD|132=2654.60|133=2654.90", "F/2 1@2655"}}},
      {"replace of a filled, unknown or wrongly changed order is rejected",
       {{"D|11=C1|55=XAUUSD|54=1|38=1|40=1", "0/0, F/2 1@2650.4"},
        {"G|41=C1|11=C2|55=XAUUSD|54=1|38=1|40=2|44=2600", "9:2 2/0"},
        {"G|41=NOPE|11=C3|55=XAUUSD|54=1|38=1|40=2|44=2600", "9:2 8/1"},
        {"D|11=C4|55=XAUUSD|54=1|38=1|40=2|44=2600", "0/0"},
        {"D|11=C5|55=XAUUSD|54=1|38=1|40=2|44=2600", "0/0"},
        {"G|41=C4|11=C5|55=XAUUSD|54=1|38=1|40=2|44=2601", "9:2 0/6"},
        {"G|41=C4|11=C6|55=XAUUSD|54=2|38=1|40=2|44=2601", "9:2 0/99"},
        {"G|41=C4|11=C6|55=EURUSD|54=1|38=1|40=2|44=2601", "9:2 0/99"},
        {"G|41=C4|11=C6|55=XAUUSD|54=1|38=0|40=2|44=2601", "9:2 0/99"},
        {"G|41=C4|11=C6|55=XAUUSD|54=1|38=1|40=4|44=2601", "9:2 0/99"},
        {"H|11=C4|55=XAUUSD|54=1", "I/0"}}},
      {"a ClOrdID is free again once its order is done",
       {{"D|11=C1|55=XAUUSD|54=1|38=1|40=1", "0/0, F/2 1@2650.4"},
        {"D|11=C1|55=XAUUSD|54=2|38=1|40=1", "0/0, F/2 1@2650"}}},
  };
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    // Each scenario gets a new book, so nothing rests from the one before and the first order is
    // again ORD-RUN-1, which the cancel by OrderID relies on.
    sim::OrderBook book = makeBook();
    run(book, "Q|55=XAUUSD|132=2650.00|133=2650.40");
    run(book, "Q|55=EURUSD|132=1.08500|133=1.08510");
    // In the re-arming scenario the offer of 2650.40 triggers the first stop, and the limit at
    // 2600 rests. The replace sets stop 2660 and limit 2655; were the order still triggered, it
    // would fill at once, as 2650.40 is below 2655. Instead the offer of 2660.00 has to trigger it
    // first, and 2654.90 then fills it at 2655.
    for (const Step& step : scenario.steps) EXPECT_EQ(run(book, step.step), step.want) << step.step;
  }
}

TEST(ProviderSimBook, RejectsSayWhy) {
  struct Case {
    const char* step;
    int reason;
    const char* text;
  };
  // Reason 13 covers every unusable quantity, including "1e3", which a plain number parser would
  // read as 1000. An unsupported side, type or time in force gives 11, and a missing or zero price
  // gives 99.
  const Case cases[] = {
      {"D|11=C2|55=GOLD|54=1|38=1|40=1", 1, "Unknown symbol: GOLD"},
      {"D|11=C2|55=XAUUSD|54=1|38=0|40=1", 13, "Bad OrderQty: 0"},
      {"D|11=C2|55=XAUUSD|54=1|38=-1|40=1", 13, "Bad OrderQty: -1"},
      {"D|11=C2|55=XAUUSD|54=1|38=1e3|40=1", 13, "Bad OrderQty: 1e3"},
      {"D|11=C2|55=XAUUSD|54=1|38=abc|40=1", 13, "Bad OrderQty: abc"},
      {"D|11=C2|55=XAUUSD|54=1|40=1", 13, "without OrderQty (38)"},
      {"D|11=C2|55=XAUUSD|54=1|38=1|40=2", 99, "Limit order without Price (44)"},
      {"D|11=C2|55=XAUUSD|54=1|38=1|40=2|44=0", 99, "Bad Price: 0"},
      {"D|11=C2|55=XAUUSD|54=1|38=1|40=3", 99, "Stop order without StopPx (99)"},
      {"D|11=C2|55=XAUUSD|54=1|38=1|40=4|99=2660", 99, "Stop-limit order without Price (44)"},
      {"D|11=C2|55=XAUUSD|54=1|38=1|40=4|44=2660", 99, "Stop-limit order without StopPx (99)"},
      {"D|11=C2|55=XAUUSD|54=5|38=1|40=1", 11, "Unsupported Side: 5"},
      {"D|11=C2|55=XAUUSD|54=1|38=1|40=P", 11, "Unsupported OrdType: P"},
      {"D|11=C2|55=XAUUSD|54=1|38=1|40=1|59=6", 11, "Unsupported TimeInForce: 6"},
      {"D|11=LIVE|55=XAUUSD|54=1|38=1|40=1", 6, "Duplicate ClOrdID: LIVE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    sim::OrderBook book = makeBook();
    run(book, "Q|55=XAUUSD|132=2650.00|133=2650.40");
    // The limit of 2600 is far below the offer of 2650.40, so this order stays open. The duplicate
    // case needs that, because the ClOrdID of a finished order may be used again.
    ASSERT_EQ(run(book, "D|11=LIVE|55=XAUUSD|54=1|38=1|40=2|44=2600"), "0/0");
    std::string type;
    std::map<int, std::string> t = tagsOf(c.step, type);
    // Calls the book directly because run() would drop the reject's text.
    sim::Outcome out =
        book.newOrder(kClient, {t[11], t[1], t[55], t[54], t[40], t[38], t[44], t[99], t[59]});
    // A refused order gets the reject alone, with no "0/0" acceptance before it.
    ASSERT_EQ(out.reports.size(), 1u);
    const sim::ExecReport& r = out.reports[0];
    EXPECT_EQ(r.execType, sim::code::kExecRejected);
    EXPECT_EQ(r.order.status, sim::code::kStatusRejected);
    EXPECT_EQ(r.rejectReason, c.reason);
    EXPECT_NE(r.text.find(c.text), std::string::npos) << r.text;
    EXPECT_EQ(r.order.clOrdId, t[11]);
    EXPECT_EQ(r.order.leavesQty(), 0);
    // A reject leaves the open order as it was.
    EXPECT_EQ(run(book, "H|11=LIVE|55=XAUUSD|54=1"), "I/0");
  }
}

TEST(ProviderSimBook, NetPositionAndEntryPrice) {
  struct Case {
    const char* name;
    std::vector<const char*> fills;  // "<side> <qty> <price>", side b or s
    const char* want;                // "<symbol> <net> @ <average>" per position
  };
  // Buying 1 at 10 and 3 at 20 averages (10 + 60) / 4 = 17.5. Selling 3 from a long position of 1
  // closes it and opens a short of 2 entered at the sale price, 20. In doubles 0.1 + 0.2 - 0.3
  // leaves a tiny remainder, which must not show up as an open position.
  const std::vector<Case> cases = {
      {"nothing filled", {}, ""},
      {"buys average their prices", {"b 1 10", "b 3 20"}, "XAUUSD 4 @ 17.5"},
      {"a sale reduces and keeps the entry price", {"b 2 10", "s 1 20"}, "XAUUSD 1 @ 10"},
      {"through zero the rest is entered at that price", {"b 1 10", "s 3 20"}, "XAUUSD -2 @ 20"},
      {"shorts average too", {"s 1 10", "s 1 12"}, "XAUUSD -2 @ 11"},
      {"flat is no position", {"b 1 10", "s 1 12"}, ""},
      {"decimal lots net to zero exactly", {"b 0.1 10", "b 0.2 10", "s 0.3 11"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::OrderBook book = makeBook();
    for (const char* f : c.fills) {
      std::istringstream in(f);
      std::string side, qty, price;
      in >> side >> qty >> price;
      // With bid and offer equal, a market order fills at exactly this price on either side.
      run(book, "Q|55=XAUUSD|132=" + price + "|133=" + price);
      // The ClOrdID C can serve every order because the previous one has already filled.
      EXPECT_NE(run(book, "D|11=C|55=XAUUSD|54=" + std::string(side == "b" ? "1" : "2") +
                              "|38=" + qty + "|40=1"),
                "")
          << f;
    }
    std::string got;
    for (const sim::Position& p : book.positions(kClient, "")) {
      got += (got.empty() ? "" : ", ") + p.symbol + " " + sim::formatDecimal(p.net, 0) + " @ " +
             sim::formatDecimal(p.averagePrice, 0);
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(ProviderSimBook, SessionsTradesAndIdentifiers) {
  sim::OrderBook book = makeBook();
  run(book, "Q|55=XAUUSD|132=2650.00|133=2650.40");
  run(book, "Q|55=EURUSD|132=1.08500|133=1.08510");
  EXPECT_EQ(run(book, "D|11=C1|1=ACC1|55=XAUUSD|54=1|38=2|40=1"), "0/0, F/2 2@2650.4");
  // This sell limit rests above the bid of 1.08500, and the next order, a buy at 1.084, rests
  // below the offer of 1.08510. Each therefore waits for a quote of its own.
  EXPECT_EQ(run(book, "D|11=C2|55=EURUSD|54=2|38=1|40=2|44=1.0851"), "0/0");
  EXPECT_EQ(run(book, "D|49=ORLEQ1|11=C1|55=EURUSD|54=1|38=5|40=2|44=1.084"), "0/0");

  // Each session sees only its own orders: the other's ClOrdID names nothing.
  EXPECT_EQ(run(book, "H|49=ORLEQ1|11=C2|55=EURUSD|54=2"), "I/8");
  EXPECT_EQ(run(book, "F|49=ORLEQ1|41=C2|11=X|55=EURUSD|54=2"), "9:1 8/1");

  // One quote fills resting orders of both sessions, each reported to its own.
  std::vector<sim::SessionReport> moved = book.onQuote("EURUSD", {1.0839, 1.0840});
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].session, "ORLEQ1");
  moved = book.onQuote("EURUSD", {1.0851, 1.0852});
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].session, kClient);
  // Kept to show below that the execution report and the trade record of one fill share an ID.
  const std::string eurExecId = moved[0].report.execId;

  std::vector<sim::Fill> all = book.trades(kClient, "");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].symbol, "XAUUSD");
  EXPECT_EQ(all[0].account, "ACC1");
  EXPECT_EQ(all[0].clOrdId, "C1");
  EXPECT_EQ(all[0].quantity, 2);
  EXPECT_EQ(all[0].transactTime, kTime);
  EXPECT_EQ(all[1].execId, eurExecId);
  EXPECT_EQ(all[1].side, sim::code::kSell);
  std::vector<sim::Fill> euro = book.trades(kClient, "EURUSD");
  ASSERT_EQ(euro.size(), 1u);
  // Asking again with a filter returns the same trade ID, so IDs belong to the fill and are not
  // made up for each query.
  EXPECT_EQ(euro[0].tradeReportId, all[1].tradeReportId);
  EXPECT_TRUE(book.trades("ORLEQ9", "").empty());

  std::vector<sim::Position> gold = book.positions(kClient, "XAUUSD");
  ASSERT_EQ(gold.size(), 1u);
  EXPECT_EQ(gold[0].net, 2);
  std::vector<sim::Position> other = book.positions("ORLEQ1", "");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].net, 5);

  // Every identifier carries the run and none repeats.
  std::set<std::string> ids;
  for (const std::string& session : {std::string(kClient), std::string("ORLEQ1")}) {
    for (const sim::Fill& f : book.trades(session, "")) {
      for (const std::string& id : {f.execId, f.tradeReportId}) {
        EXPECT_NE(id.find("-RUN-"), std::string::npos) << id;
        // insert() reports false for an ID already in the set, so a repeat is caught across
        // sessions and also between execution and trade IDs.
        EXPECT_TRUE(ids.insert(id).second) << id;
      }
    }
  }
  EXPECT_TRUE(ids.insert(book.newId("POS")).second);
}

TEST(ProviderSimBook, DecimalText) {
  struct Case {
    double value;
    int minDecimals;
    const char* want;
  };
  // The second number is a minimum, not a limit: 2650.1 with 2 is padded to "2650.10", while
  // 0.000001 with 2 keeps its six decimals. Long fractions are rounded to ten decimals, large
  // values get no exponent, and -1e-12 becomes "0" without a sign.
  const Case cases[] = {
      {2650.1, 2, "2650.10"},   {1.085, 5, "1.08500"}, {1.0, 0, "1"},
      {0.1 + 0.2, 0, "0.3"},    {-3, 0, "-3"},         {-1e-12, 0, "0"},
      {1e7, 0, "10000000"},     {2.5, 0, "2.5"},       {2750.0666666666667, 2, "2750.0666666667"},
      {0.000001, 2, "0.000001"}};
  for (const Case& c : cases) EXPECT_EQ(sim::formatDecimal(c.value, c.minDecimals), c.want);
}

}  // namespace
