// The pure parts of order entry: the fields of each request and their checks, the request IDs
// and their counter file, and the order table's states.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "faulty_file_system.hpp"
#include "orders/order_ids.hpp"
#include "orders/order_requests.hpp"
#include "orders/order_table.hpp"
#include "test_support.hpp"
#include "wire/field_text.hpp"

namespace fix {
namespace {

// Exercises order entry without a session. Request builders turn an order's identity and a
// program's extra fields into a checked request, which `withID` then completes. A RequestIDSource
// draws IDs from a counter file and keeps claimed ones from being used twice; a second source on
// the same file plays the restart. An OrderTable is told of orders, of the IDs that cancels and
// replaces go by and of sequence numbers before it is given the reports and rejects that refer to
// them.
constexpr std::string_view kTime = "20261217-09:30:00.125";
// The version of a session that is not FIXT.1.1: its requests carry no ApplVerID.
const ApplVersion fix44;

std::string bars(std::string s) {
  for (char& c : s)
    if (c == '\x01') c = '|';
  return s;
}

// A request's fields as the session makes them: checked in full with the caller's ID (empty:
// the gateway makes one), then `id` put in its place.
Result<std::string> withID(const Result<RequestFields>& request, std::string_view id) {
  // A refused request has no fields to complete. Its error is passed on, so a test sees a failure
  // of either step in the same place.
  if (request.err) return request.err;
  return request.value.get().withID(id);
}

Result<std::string> newOrderFields(const NewOrder& order, std::string_view clOrdID,
                                   std::string_view account) {
  // The ID is used twice, for the check and for the completion. An empty one passes the first
  // step, where it means that an ID is still to be drawn, and is refused by the second; that is
  // how the "empty ClOrdID" row below fails.
  return withID(newOrderSingleRequest(newOrderIdentity(order, account), clOrdID, kTime, {}, {}),
                clOrdID);
}

// The refusal rows start from this sound order and alter it, so that a refusal can be put down to
// the alteration.
NewOrder limitBuy() {
  NewOrder o;
  o.Symbol = "XAUUSD";
  o.side = Side::Buy;
  o.OrderQty = 1.5;
  o.Type = OrdType::Limit;
  o.Price = 2650.25;
  o.TIF = TimeInForce::GoodTillCancel;
  return o;
}

TEST(OrderFields, DecimalsAreWhatFixCarries) {
  // Values are rounded to a limited number of decimals: 0.1 + 0.2, which a double holds as
  // slightly more than 0.3, becomes 0.3, and 1e-9 rounds away to 0. Eight decimals survive in
  // 123456789.12345678. A zero loses its sign, and 1e12 is too large.
  const std::vector<std::pair<double, std::optional<std::string>>> cases = {
      {1, "1"},
      {2650.25, "2650.25"},
      {0.0001, "0.0001"},
      {1.0850, "1.085"},
      {0.1 + 0.2, "0.3"},
      {1e-9, "0"},
      {-0.0, "0"},
      {123456789.12345678, "123456789.12345678"},
      {1e12, std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(formatDecimal(value), want);
  }
}

TEST(OrderFields, EachRequestCarriesItsFieldsInOrder) {
  // Has an OrderID, an account and both prices, so the expected texts show which request uses
  // what: the replace carries 44 and 99, the cancel neither.
  OrderIdentity known;
  known.OrderID = "P-7";
  known.Account = "ACC";
  known.Symbol = "XAUUSD";
  known.side = Side::Sell;
  known.OrderQty = 2;
  known.Type = OrdType::StopLimit;
  known.Price = 2600;
  known.StopPx = 2610.5;
  // Leaves type and time in force at their defaults, which appear as 40=1 and 59=0 in the expected
  // text.
  NewOrder market;
  market.Symbol = "EURUSD";
  market.side = Side::Sell;
  market.OrderQty = 100000;
  // Without OrderID and account, fields 37 and 1 must be left out altogether, not written empty.
  // The side is left at its default, written as 54=1.
  OrderIdentity unknown;
  unknown.Symbol = "EURUSD";
  unknown.OrderQty = 1000;
  // A program's own fields: the header's ahead of the request's, the rest behind them.
  FieldMap extra;
  extra.set(115, "ONBEHALF").set(6001, "venue").set(50, "SUB");
  const FieldMap none;
  // An ApplVerID given by its version's name: written as its code, or not at all when it is
  // the session's default.
  FieldMap applVerID;
  // The code of this version is 9. With a session default of 7 the order below carries 1128=9;
  // with a default of 9 the cancel carries no 1128, while 115 stays in both.
  applVerID.set(115, "ONBEHALF").set(1128, "FIX.5.0SP2");
  // Plays the ID a gateway would make: rows that build their request with an empty ID get it
  // through `withID`.
  constexpr std::string_view drawn = "S-20261217-5";

  struct Case {
    std::string name;
    // Holds the outcome, not the call: the requests of all rows are built while the table is
    // filled, before the loop starts.
    Result<std::string> fields;
    std::string want;
  };
  // Cancel and replace put 41, the ID of the order they refer to, ahead of their own ID in 11. A
  // status request goes by the order's own ID, so its rows need no `withID`.
  const std::vector<Case> cases = {
      {"limit order", newOrderFields(limitBuy(), "C-1", "ACC"),
       "11=C-1|1=ACC|55=XAUUSD|54=1|60=20261217-09:30:00.125|38=1.5|40=2|44=2650.25|59=1|"},
      {"market order without account", newOrderFields(market, "C-2", ""),
       "11=C-2|55=EURUSD|54=2|60=20261217-09:30:00.125|38=100000|40=1|59=0|"},
      {"order with extra fields, its ClOrdID drawn",
       withID(newOrderSingleRequest(newOrderIdentity(limitBuy(), "ACC"), "", kTime, extra, fix44),
              drawn),
       "115=ONBEHALF|50=SUB|11=S-20261217-5|1=ACC|55=XAUUSD|54=1|60=20261217-09:30:00.125|38=1.5|"
       "40=2|44=2650.25|59=1|6001=venue|"},
      {"cancel", withID(orderCancelRequest(known, "C-1", "C-3", kTime, none, fix44), "C-3"),
       "41=C-1|11=C-3|37=P-7|1=ACC|55=XAUUSD|54=2|60=20261217-09:30:00.125|38=2|"},
      {"cancel with extra fields",
       withID(orderCancelRequest(known, "C-1", "C-3", kTime, extra, fix44), "C-3"),
       "115=ONBEHALF|50=SUB|41=C-1|11=C-3|37=P-7|1=ACC|55=XAUUSD|54=2|60=20261217-09:30:00.125|"
       "38=2|6001=venue|"},
      {"cancel of an order the table does not know, its ClOrdID drawn",
       withID(orderCancelRequest(unknown, "C-9", "", kTime, none, fix44), drawn),
       "41=C-9|11=S-20261217-5|55=EURUSD|54=1|60=20261217-09:30:00.125|38=1000|"},
      {"replace", withID(orderReplaceRequest(known, "C-1", "C-4", kTime, none, fix44), "C-4"),
       "41=C-1|11=C-4|37=P-7|1=ACC|55=XAUUSD|54=2|60=20261217-09:30:00.125|38=2|40=4|44=2600|"
       "99=2610.5|59=0|"},
      {"replace with extra fields",
       withID(orderReplaceRequest(known, "C-1", "", kTime, extra, fix44), "C-4"),
       "115=ONBEHALF|50=SUB|41=C-1|11=C-4|37=P-7|1=ACC|55=XAUUSD|54=2|60=20261217-09:30:00.125|"
       "38=2|40=4|44=2600|99=2610.5|59=0|6001=venue|"},
      {"status", orderStatusFields(known, "C-1", none, fix44), "11=C-1|37=P-7|55=XAUUSD|54=2|"},
      {"status with extra fields", orderStatusFields(known, "C-1", extra, fix44),
       "115=ONBEHALF|50=SUB|11=C-1|37=P-7|55=XAUUSD|54=2|6001=venue|"},
      {"status of an order the table does not know", orderStatusFields(unknown, "C-9", none, fix44),
       "11=C-9|55=EURUSD|54=1|"},
      {"positions",
       withID(positionRequest("R-1", "ACC", "", "20261217", kTime, none, fix44), "R-1"),
       "710=R-1|724=0|1=ACC|581=1|715=20261217|60=20261217-09:30:00.125|"},
      {"positions of one symbol, with extra fields",
       withID(positionRequest("", "ACC", "XAUUSD", "20261217", kTime, extra, fix44), "R-2"),
       "115=ONBEHALF|50=SUB|710=R-2|724=0|1=ACC|581=1|715=20261217|60=20261217-09:30:00.125|"
       "55=XAUUSD|6001=venue|"},
      {"trades", withID(tradeCaptureRequest("T-1", "", none, fix44), "T-1"), "568=T-1|569=0|"},
      {"trades of one symbol, with extra fields",
       withID(tradeCaptureRequest("", "EURUSD", extra, fix44), "T-2"),
       "115=ONBEHALF|50=SUB|568=T-2|569=0|55=EURUSD|6001=venue|"},
      {"an order of another version than its FIXT.1.1 session's default",
       withID(newOrderSingleRequest(newOrderIdentity(market, ""), "", kTime, applVerID,
                                    {.fixt = true, .defaultApplVerID = "7"}),
              "C-5"),
       "115=ONBEHALF|1128=9|11=C-5|55=EURUSD|54=2|60=20261217-09:30:00.125|38=100000|40=1|59=0|"},
      {"an order of its FIXT.1.1 session's default version",
       withID(orderCancelRequest(unknown, "C-9", "", kTime, applVerID,
                                 {.fixt = true, .defaultApplVerID = "9"}),
              "C-6"),
       "115=ONBEHALF|41=C-9|11=C-6|55=EURUSD|54=1|60=20261217-09:30:00.125|38=1000|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `value` is read on the next line, so a refused request has to end the test here, with its
    // message.
    ASSERT_FALSE(c.fields.err) << c.fields.err.message();
    EXPECT_EQ(bars(*c.fields.value), c.want);
  }
}

// The caller's ID is checked with the rest of its request, before one would be drawn; the ID
// put in its place is checked again, whoever made it.
TEST(OrderFields, AnIDThatCannotBeSentIsRefused) {
  // Nothing but the ID is wrong in the requests of the first table: below, the same order passes
  // with an empty ID.
  OrderIdentity order;
  order.Symbol = "XAUUSD";
  order.OrderQty = 1;
  const FieldMap none;
  // Sent as it is, this would end the ID at C and add a second field 11. The literal is split so
  // that the digits 11 do not become part of the escape.
  const std::string bad =
      "C\x01"
      "11=X";
  struct Case {
    std::string name;
    Result<RequestFields> request;
    // The start of the message, which has to name the ID field of that kind of request: ClOrdID,
    // PosReqID or TradeRequestID.
    std::string want;
  };
  const std::vector<Case> cases = {
      {"order", newOrderSingleRequest(order, bad, kTime, none, fix44), "invalid ClOrdID"},
      {"cancel", orderCancelRequest(order, "C-1", bad, kTime, none, fix44), "invalid ClOrdID"},
      {"replace", orderReplaceRequest(order, "C-1", bad, kTime, none, fix44), "invalid ClOrdID"},
      {"positions", positionRequest(bad, "ACC", "", "20261217", kTime, none, fix44),
       "invalid PosReqID"},
      {"trades", tradeCaptureRequest(bad, "", none, fix44), "invalid TradeRequestID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.request.err);
    EXPECT_EQ(c.request.err.code(), ErrorCode::kConfiguration);
    EXPECT_THAT(c.request.err.message(), ::testing::StartsWith(c.want));
  }
  // An empty ID is no error at this stage; it leaves the request waiting for one.
  const std::vector<std::pair<std::string, Result<RequestFields>>> drawnLater = {
      {"order", newOrderSingleRequest(order, "", kTime, none, fix44)},
      {"cancel", orderCancelRequest(order, "C-1", "", kTime, none, fix44)},
      {"positions", positionRequest("", "ACC", "", "20261217", kTime, none, fix44)},
      {"trades", tradeCaptureRequest("", "", none, fix44)},
  };
  for (const auto& [name, request] : drawnLater) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(request.err) << request.err.message();
    EXPECT_EQ(request.value.get().withID(bad).err.code(), ErrorCode::kConfiguration);
    EXPECT_EQ(request.value.get().withID(std::string(65, 'x')).err.code(),
              ErrorCode::kConfiguration);
    // Emptiness is accepted when the request is built but not here: by now the ID must exist.
    EXPECT_EQ(request.value.get().withID("").err.code(), ErrorCode::kConfiguration);
  }
}

TEST(OrderFields, RefusesWhatCannotBeSent) {
  struct Case {
    std::string name;
    NewOrder order;
    // A good ID and no account unless a row says otherwise, so a row that gives just an order is
    // refused for that order.
    std::string clOrdID = "C-1";
    std::string account;
  };
  // Each call changes a fresh order, so no row sees the change of another.
  auto with = [](auto change) {
    NewOrder o = limitBuy();
    change(o);
    return o;
  };
  const std::vector<Case> cases = {
      {"zero quantity", with([](NewOrder& o) { o.OrderQty = 0; })},
      {"negative quantity", with([](NewOrder& o) { o.OrderQty = -1; })},
      {"quantity that rounds to nothing", with([](NewOrder& o) { o.OrderQty = 1e-10; })},
      {"infinite quantity",
       with([](NewOrder& o) { o.OrderQty = std::numeric_limits<double>::infinity(); })},
      {"NaN quantity", with([](NewOrder& o) { o.OrderQty = std::nan(""); })},
      {"limit without price", with([](NewOrder& o) { o.Price.reset(); })},
      {"limit at zero", with([](NewOrder& o) { o.Price = 0; })},
      {"limit with a stop price", with([](NewOrder& o) { o.StopPx = 2600; })},
      {"market with a price", with([](NewOrder& o) { o.Type = OrdType::Market; })},
      {"stop without stop price", with([](NewOrder& o) {
         // The limit price goes as well, so that the missing stop price is what remains to be
         // refused.
         o.Type = OrdType::Stop;
         o.Price.reset();
       })},
      {"stop-limit without stop price", with([](NewOrder& o) { o.Type = OrdType::StopLimit; })},
      {"unknown side", with([](NewOrder& o) { o.side = static_cast<Side>('7'); })},
      {"unknown order type", with([](NewOrder& o) { o.Type = static_cast<OrdType>('P'); })},
      {"unknown time in force", with([](NewOrder& o) { o.TIF = static_cast<TimeInForce>('9'); })},
      {"empty symbol", with([](NewOrder& o) { o.Symbol.clear(); })},
      {"symbol with SOH", with([](NewOrder& o) {
         // Let through, this symbol would end at XAUUSD and put a second price field into the
         // order.
         o.Symbol =
             "XAUUSD\x01"
             "44=1";
       })},
      {"empty ClOrdID", limitBuy(), ""},
      {"ClOrdID with a line feed", limitBuy(), "C\n1"},
      {"ClOrdID too long", limitBuy(), std::string(65, 'x')},
      {"account with SOH", limitBuy(), "C-1",
       "A\x01"
       "1=B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> fields = newOrderFields(c.order, c.clOrdID, c.account);
    EXPECT_EQ(fields.err.code(), ErrorCode::kConfiguration);
  }
}

TEST(RequestIDs, NeverRepeatAcrossRestartsAndSaveOncePerBlock) {
  test::TempDir dir;
  const std::string path = dir.file("ORLEQ1.reqids");
  const WallTime day = WallTime(std::chrono::seconds(1797500000));  // 2026-12-17
  std::vector<std::string> ids;
  {
    // The inner scope ends this source before the next one opens the same file, as a restart
    // would. Numbers 4 to 1000 are given up with it.
    RequestIDSource source("ORLEQ1", path, localFileSystem());
    for (int i = 0; i < 3; ++i) ids.push_back(*source.next(day).value);
    // The file holds the end of the reserved block, not the last number given: three IDs are out
    // and it reads 1000. One write thus covers a thousand IDs.
    EXPECT_EQ(test::readFile(path), "1000\n");
  }
  // A restart (a kill included: the file was written before the first ID went out) goes on
  // past the whole block.
  RequestIDSource again("ORLEQ1", path, localFileSystem());
  ids.push_back(*again.next(day).value);
  EXPECT_THAT(ids, ::testing::ElementsAre("ORLEQ1-20261217-1", "ORLEQ1-20261217-2",
                                          "ORLEQ1-20261217-3", "ORLEQ1-20261217-1001"));
  EXPECT_EQ(test::readFile(path), "2000\n");
  // Number 1001 is out already, so these 999 calls use up 1002 to 2000. The next one needs a new
  // block: it gives 2001 and moves the file to 3000.
  for (int i = 0; i < 999; ++i) (void)again.next(day);
  EXPECT_EQ(*again.next(day).value, "ORLEQ1-20261217-2001");
  EXPECT_EQ(test::readFile(path), "3000\n");
}

TEST(RequestIDs, AFileThatCannotBeTrustedGivesNoID) {
  test::TempDir dir;
  const WallTime day = WallTime(std::chrono::seconds(1797500000));
  {
    const std::string path = dir.file("damaged");
    // Begins like a number on purpose: a reader that stopped at the first odd character would take
    // 12 and give out IDs from there.
    test::writeFile(path, "12x\n");
    RequestIDSource source("S", path, localFileSystem());
    EXPECT_EQ(source.next(day).err.code(), ErrorCode::kIO);
    EXPECT_EQ(test::readFile(path), "12x\n");  // left for a person to look at
  }
  {
    auto fs = std::make_shared<test::FaultyFileSystem>();
    RequestIDSource source("S", dir.file("full"), fs);
    // Writes fail from here on, after the source was built, so the error comes from the write that
    // has to succeed before an ID may go out.
    fs->failWrites(ENOSPC);
    EXPECT_EQ(source.next(day).err.code(), ErrorCode::kIO);
    fs->recover();
    // The failed attempt used up no number: the first ID after the recovery is still 1.
    EXPECT_EQ(*source.next(day).value, "S-20261217-1");
  }
}

// A counter near the end of its range hands out what is left and then refuses, this run and
// the next: never a number past the largest, never a negative one.
TEST(RequestIDs, TheCounterEndsWithAnErrorNeverANegativeID) {
  test::TempDir dir;
  const WallTime day = WallTime(std::chrono::seconds(1797500000));
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    // What an earlier run left in the file: the end of its last block, so the next number would be
    // one above it.
    int64_t saved;
    std::vector<std::string> ids;  // then an error
  };
  // From kMax - 2, which ends in 805, just 806 and 807 are left. A whole block of 1000 would
  // overflow, so the last block has to be cut down to what remains.
  const std::vector<Case> cases = {
      {kMax, {}},
      {kMax - 2, {"S-20261217-9223372036854775806", "S-20261217-9223372036854775807"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.saved);
    const std::string path = dir.file(std::to_string(c.saved));
    test::writeFile(path, std::to_string(c.saved) + "\n");
    // Twice, since one refusal could hide a number already run past the end.
    auto refusesTwice = [&](RequestIDSource& source) {
      for (int i = 0; i < 2; ++i) {
        Result<std::string> past = source.next(day);
        // The ID is put into the message only if there was no error, so there is a value to read.
        // A failure here leaves this lambda, not the whole test.
        ASSERT_TRUE(past.err) << *past.value;
        // The state is at fault, not the file: a damaged or unwritable file gives kIO in the test
        // above.
        EXPECT_EQ(past.err.code(), ErrorCode::kState);
        EXPECT_NE(past.err.message().find("request counter exhausted in " + path),
                  std::string::npos)
            << past.err.message();
      }
    };
    {
      RequestIDSource source("S", path, localFileSystem());
      for (const std::string& id : c.ids) EXPECT_EQ(*source.next(day).value, id);
      refusesTwice(source);
    }
    RequestIDSource restarted("S", path, localFileSystem());
    refusesTwice(restarted);
    // The refusals must leave the largest number in place. Had the file kept kMax - 2, the
    // restarted source would have given the last two IDs a second time.
    EXPECT_EQ(test::readFile(path), std::to_string(kMax) + "\n");
  }
}

// Threads that claim one ClOrdID at once: exactly one has it, and it stays taken; a claim given
// back (its request never went out) may be made again.
TEST(RequestIDs, AClOrdIDIsClaimedOnceWhateverTheThreads) {
  test::TempDir dir;
  RequestIDSource source("S", dir.file("S.reqids"), localFileSystem());
  const WallTime day = WallTime(std::chrono::seconds(1797500000));
  constexpr int kThreads = 8;
  constexpr int kIDs = 200;
  std::atomic<int> claimed{0};
  std::atomic<int> refused{0};
  {
    // A jthread joins when it is destroyed, so the end of this scope waits for all threads. The
    // counts are final when they are read below, and what the threads refer to outlives them.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < kIDs; ++i) {
          // The threads go through the same names in the same order, which makes them meet on one
          // ID as often as possible.
          Result<std::string> id = source.claimClOrdID("C-" + std::to_string(i), day);
          if (!id.err) {
            ++claimed;
          } else if (id.err.code() == ErrorCode::kConfiguration &&
                     id.err.message() == "ClOrdID already used: C-" + std::to_string(i)) {
            // An outcome that is neither a success nor this very refusal is counted nowhere, so
            // the totals below would fall short.
            ++refused;
          }
        }
      });
  }
  // Eight threads with 200 names make 1600 claims: 200 succeed, one for each name, and the other
  // 1400 are refused.
  EXPECT_EQ(claimed.load(), kIDs);
  EXPECT_EQ(refused.load(), kIDs * (kThreads - 1));

  // Giving the ID back allows one new claim, not any number of them: the second one after it fails
  // again.
  source.release("C-7");
  EXPECT_FALSE(source.claimClOrdID("C-7", day).err);
  EXPECT_TRUE(source.claimClOrdID("C-7", day).err);
  // Sent before this run: known from the journal.
  source.rememberSent("OLD-1");
  EXPECT_TRUE(source.claimClOrdID("OLD-1", day).err);
  // A caller's ID in the counter's own form is never handed out again by the counter.
  ASSERT_FALSE(source.claimClOrdID("S-20261217-1", day).err);
  // An empty ID asks the source to draw one. Its counter would begin at 1, but that ID was claimed
  // just before, so it moves on to 2. The named claims have used no numbers.
  EXPECT_EQ(*source.claimClOrdID("", day).value, "S-20261217-2");
}

// Execution reports of one order, as a counterparty sends them.
ExecutionReport report(std::string clOrdID, std::string execID, std::string execType,
                       std::string ordStatus, double cum, double leaves,
                       std::string origClOrdID = "") {
  ExecutionReport r;
  r.OrderID = "P-1";
  r.ClOrdID = std::move(clOrdID);
  r.OrigClOrdID = std::move(origClOrdID);
  r.LPOrderID = std::move(execID);
  r.ExecType = std::move(execType);
  r.OrdStatus = std::move(ordStatus);
  r.CumQty = cum;
  r.LeavesQty = leaves;
  // There is no average price until something is filled.
  r.AvgPx = cum > 0 ? 2650 : 0;
  return r;
}

TEST(OrderTable, ReportsMoveTheOrderThroughItsStates) {
  OrderIdentity limit;
  limit.Symbol = "XAUUSD";
  limit.OrderQty = 3;
  limit.Type = OrdType::Limit;
  limit.Price = 2600;
  OrderIdentity replaced = limit;
  // What the order is to become. It goes to the table with the request, but counts only once a
  // report says that the replace was done.
  replaced.Price = 2700;

  struct Step {
    std::string what;
    // The steps share one table and run in order, each starting from the state the last one left,
    // so they cannot be reordered or taken singly.
    std::function<std::optional<OrderStatus>(OrderTable&)> act;
    std::optional<std::string> newStatus;  // nothing: no change is said
    // The name the order is expected to go by after the step. It turns to C-2 when the replace is
    // done, not while it is pending.
    std::string clOrdID = "C-1";
  };
  const std::vector<Step> steps = {
      {"accepted", [](OrderTable& t) { return t.apply(report("C-1", "E1", "NEW", "0", 0, 3)); },
       "0"},
      {"the same report again",
       [](OrderTable& t) { return t.apply(report("C-1", "E1", "NEW", "0", 0, 3)); }},
      {"partly filled",
       [](OrderTable& t) { return t.apply(report("C-1", "E2", "FILLED", "1", 1, 2)); }, "1"},
      {"replace pending",
       [&](OrderTable& t) {
         // C-2 has to be tied to C-1 before a report speaks of it. While the replace is pending,
         // the order keeps its old name.
         t.named("C-2", "C-1", replaced);
         return t.apply(report("C-2", "E3", "E", "E", 1, 2, "C-1"));
       },
       "E"},
      {"replaced: known by the new ClOrdID",
       [](OrderTable& t) { return t.apply(report("C-2", "E4", "5", "1", 1, 2, "C-1")); }, "1",
       "C-2"},
      {"cancel refused: stays partly filled",
       [](OrderTable& t) {
         // No new identity is given, as a cancel changes none. Its refusal sets the status that
         // the reject states, and the order goes on as C-2, not C-3.
         t.named("C-3", "C-2");
         OrderCancelReject r;
         r.ClOrdID = "C-3";
         r.OrigClOrdID = "C-2";
         r.OrdStatus = "1";
         r.Text = "busy";
         return t.apply(r);
       },
       "1", "C-2"},
      {"cancel refused as unknown: says nothing of the order's state",
       [](OrderTable& t) {
         // Taken at its word, status 8 would mark the order as rejected. Reason 1 says that the
         // order is unknown to the other side, so the table keeps status 1 and just reports the
         // refusal.
         OrderCancelReject r;
         r.ClOrdID = "C-3";
         r.OrigClOrdID = "C-2";
         r.OrdStatus = "8";
         r.CxlRejReason = "1";
         return t.apply(r);
       },
       "1", "C-2"},
      {"filled", [](OrderTable& t) { return t.apply(report("C-2", "E5", "FILLED", "2", 3, 0)); },
       "2", "C-2"},
      {"a late report cannot reopen it",
       [](OrderTable& t) { return t.apply(report("C-2", "E6", "NEW", "0", 0, 3)); }},
      {"another system's order",
       [](OrderTable& t) { return t.apply(report("X-9", "E7", "NEW", "0", 0, 1)); }},
  };
  OrderTable table("ORLEQ1");
  table.added("C-1", limit, WallTime{});
  // Until the first report comes, an order that was added is pending.
  EXPECT_EQ(table.find("C-1")->OrdStatus, "A");
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    std::optional<OrderStatus> said = step.act(table);
    // Ends the test at the first wrong step, since the later ones build on it.
    ASSERT_EQ(said.has_value(), step.newStatus.has_value());
    if (!said) continue;
    EXPECT_EQ(said->OrdStatus, *step.newStatus);
    EXPECT_EQ(said->ClOrdID, step.clOrdID);
    EXPECT_EQ(said->SessionID, "ORLEQ1");
  }
  // Every name finds the one order, with the replace's price.
  for (const char* name : {"C-1", "C-2", "C-3"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(table.find(name));
    EXPECT_EQ(table.find(name)->OrdStatus, "2");
    EXPECT_DOUBLE_EQ(table.find(name)->Price, 2700);
    EXPECT_DOUBLE_EQ(table.find(name)->CumQty, 3);
    EXPECT_EQ(table.find(name)->OrderID, "P-1");
  }
  // Three names, one order: the cancel and the replace made no entries of their own, and neither
  // did the report on X-9.
  EXPECT_EQ(table.all().size(), 1u);
  EXPECT_FALSE(table.find("X-9"));
}

// A business reject finds the request it refuses by its ClOrdID, or by the number it went out
// under when the type the reject gives (if any) is that request's. Of the NewOrderSingle, the
// order is REJECTED; of a cancel or replace, only the order's text says so.
TEST(OrderTable, BusinessRejectsOfTheOrdersRequests) {
  struct Case {
    std::string what;
    BusinessMessageReject reject;
    std::optional<std::string> newStatus;  // nothing: no change is said
    // Clears the recorded numbers before the reject is applied. Number 5 may by then belong to
    // another message and must not lead to the old order.
    bool forgetNumbers = false;
  };
  // A row gives 0 as the number when the ID alone should find the request, and an empty ID when
  // the number alone should.
  auto reject = [](int64_t seq, std::string type, std::string id) {
    return BusinessMessageReject{.RefSeqNum = seq,
                                 .RefMsgType = std::move(type),
                                 .BusinessRejectRefID = std::move(id),
                                 .Text = "no"};
  };
  // The loop records numbers 5, 6 and 7 with types D, F and G. So 5 with type V finds nothing, and
  // C-2 with type D finds nothing either, since C-2 went out as F. The unknown ID MD_1 does not
  // end the search: number 5 still leads to the order.
  const std::vector<Case> cases = {
      {"the order by its ClOrdID", reject(0, "D", "C-1"), "8"},
      {"the order by its ClOrdID, no type", reject(0, "", "C-1"), "8"},
      {"the order by its number", reject(5, "D", ""), "8"},
      {"the order by its number, no type", reject(5, "", ""), "8"},
      {"its number, another type", reject(5, "V", ""), std::nullopt},
      {"an ID that is not ours: then the number", reject(5, "D", "MD_1"), "8"},
      {"a status request of the order", reject(0, "H", "C-1"), std::nullopt},
      {"the cancel by its ClOrdID", reject(0, "F", "C-2"), "A"},
      {"the replace by its number", reject(7, "", ""), "A"},
      {"a cancel's ClOrdID as an order's", reject(0, "D", "C-2"), std::nullopt},
      {"an unknown number", reject(99, "D", ""), std::nullopt},
      {"after the numbers start again", reject(5, "D", ""), std::nullopt, true},
  };
  OrderIdentity limit;
  limit.Symbol = "XAUUSD";
  limit.OrderQty = 3;
  limit.Type = OrdType::Limit;
  limit.Price = 2600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row needs its own table, because a rejected order is finished and would stay so for the
    // rows after it.
    OrderTable table("ORLEQ1");
    table.added("C-1", limit, WallTime{});
    // The type is recorded along with the number, so that a reject giving both can be held against
    // both.
    table.sentAs("C-1", 5, "D");
    table.named("C-2", "C-1");
    table.sentAs("C-2", 6, "F");
    OrderIdentity replaced = limit;
    replaced.Price = 2700;
    table.named("C-3", "C-1", replaced);
    table.sentAs("C-3", 7, "G");
    if (c.forgetNumbers) table.forgetSequenceNumbers();
    std::optional<OrderStatus> said = table.apply(c.reject);
    ASSERT_EQ(said.has_value(), c.newStatus.has_value());
    // Where the reject should say nothing, the order must still be pending, as `added` left it.
    EXPECT_EQ(table.find("C-1")->OrdStatus, c.newStatus.value_or("A"));
    if (!said) continue;
    EXPECT_EQ(said->ClOrdID, "C-1");
    EXPECT_EQ(said->Text, "no");
    // A rejected order has nothing left open. If just its cancel or replace was refused, the whole
    // 3 is still working.
    EXPECT_DOUBLE_EQ(said->LeavesQty, *c.newStatus == "8" ? 0 : 3);
  }

  // A refused replace does not take effect when its report comes after all; a finished order
  // stays finished.
  OrderTable table("ORLEQ1");
  table.added("C-1", limit, WallTime{});
  OrderIdentity replaced = limit;
  replaced.Price = 2700;
  table.named("C-3", "C-1", replaced);
  table.sentAs("C-3", 7, "G");
  ASSERT_TRUE(table.apply(reject(7, "G", "")));
  // The report is applied and a status comes back, but the price stays at 2600: the refusal before
  // it has dropped the new identity kept for C-3.
  ASSERT_TRUE(table.apply(report("C-3", "E1", "5", "0", 0, 3, "C-1")));
  EXPECT_DOUBLE_EQ(table.find("C-1")->Price, 2600);
  ASSERT_TRUE(table.apply(report("C-3", "E2", "FILLED", "2", 3, 0)));
  // The order is filled by now. This reject names it by ID and type and would otherwise turn its
  // status from 2 to 8.
  EXPECT_FALSE(table.apply(reject(0, "D", "C-1")));
  EXPECT_EQ(table.find("C-1")->OrdStatus, "2");
}

// A long-lived order that sees report after report with a fresh ExecID remembers its latest
// ones only; a repeat of one of those still moves nothing.
TEST(OrderTable, AnOrderKeepsItsLatestExecIDsOnly) {
  OrderTable table("S");
  OrderIdentity o;
  o.Symbol = "XAUUSD";
  // Far more than the 10000 filled below, so the order stays open throughout.
  o.OrderQty = 1e6;
  table.added("C-1", o, WallTime{});
  constexpr int kReports = 10000;
  for (int i = 1; i <= kReports; ++i) {
    // The ExecID is new and the filled quantity one higher each time, so each report has to move
    // the order, also after the oldest IDs have been dropped.
    std::optional<OrderStatus> moved =
        table.apply(report("C-1", "E" + std::to_string(i), "F", "1", i, 1e6 - i));
    ASSERT_TRUE(moved) << i;
  }
  EXPECT_EQ(table.execIDsKept("C-1"), OrderTable::kMaxExecIDs);
  const std::string latest = "E" + std::to_string(kReports);
  // Repeats the last ExecID, but with 9999 filled instead of 10000. Were it applied, the quantity
  // checked next would go back by one.
  EXPECT_FALSE(table.apply(report("C-1", latest, "F", "1", kReports - 1, 1e6 - kReports + 1)));
  EXPECT_DOUBLE_EQ(table.find("C-1")->CumQty, kReports);
}

// An order that a business reject finished makes room as one a report finished does.
TEST(OrderTable, AnOrderRejectedByABusinessRejectMakesRoomToo) {
  OrderTable table("S");
  OrderIdentity o;
  o.Symbol = "XAUUSD";
  o.OrderQty = 1;
  table.added("REJECTED", o, WallTime{});
  // The ID is all this reject gives, neither type nor number, and that is enough to find and
  // finish the order.
  ASSERT_TRUE(table.apply(BusinessMessageReject{.BusinessRejectRefID = "REJECTED"}));
  // With the rejected order this is one more than the table holds. The new orders are all live, so
  // the rejected one has to go and L-0 stays.
  for (size_t i = 0; i < OrderTable::kMaxOrders; ++i)
    table.added("L-" + std::to_string(i), o, WallTime{});
  EXPECT_FALSE(table.find("REJECTED"));
  EXPECT_TRUE(table.find("L-0"));
  EXPECT_EQ(table.all().size(), OrderTable::kMaxOrders);
}

TEST(OrderTable, FinishedOrdersMakeRoomOldestFirst) {
  OrderTable table("S");
  OrderIdentity o;
  o.Symbol = "XAUUSD";
  o.OrderQty = 1;
  table.added("live", o, WallTime{});
  // Together with "live" these are one too many, so a single order is dropped. It is F-0, the
  // oldest finished one, though "live" was added before it; F-1 shows that no more than needed
  // went.
  for (size_t i = 0; i < OrderTable::kMaxOrders; ++i) {
    const std::string id = "F-" + std::to_string(i);
    table.added(id, o, WallTime{});
    (void)table.apply(report(id, "E" + std::to_string(i), "FILLED", "2", 1, 0));
  }
  EXPECT_EQ(table.all().size(), OrderTable::kMaxOrders);
  EXPECT_TRUE(table.find("live"));  // never dropped while it can still trade
  EXPECT_FALSE(table.find("F-0"));
  EXPECT_TRUE(table.find("F-1"));
}

}  // namespace
}  // namespace fix
