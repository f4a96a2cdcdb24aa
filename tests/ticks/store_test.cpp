// The tick service's pure parts: the per-symbol store, the API's request reading, the bus's
// records, gzip negotiation and the settings file.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_query.hpp"
#include "gzip.hpp"
#include "settings.hpp"
#include "test_support.hpp"
#include "tick.hpp"
#include "tick_hub.hpp"
#include "tick_store.hpp"
#include "top_of_book.hpp"

namespace ticks {
namespace {

constexpr int64_t kSecond = 1'000'000;
// 2027-01-02T00:00:00Z
constexpr int64_t kDay = 1798848000LL * kSecond;

// Builds a two-sided tick with the ask 0.4 above the bid. The seq is left alone, since the store
// gives it on append.
Tick tickAt(int64_t timeUs, double bid, std::string symbol = "XAUUSD") {
  Tick t;
  t.symbol = std::move(symbol);
  t.timeUs = timeUs;
  t.bid = bid;
  t.ask = bid + 0.4;
  t.bidSize = 1;
  t.askSize = 2;
  t.lp = "ORLEQ2";
  return t;
}

std::vector<int64_t> seqs(const std::vector<Tick>& ticks) {
  std::vector<int64_t> out;
  for (const Tick& t : ticks) out.push_back(t.seq);
  return out;
}

std::unique_ptr<TickStore> openStore(const std::string& dir) {
  auto s = TickStore::open(dir);
  // EXPECT is used because gtest's ASSERT macros need a function that returns void.
  EXPECT_FALSE(s.err) << s.err.message();
  return std::move(s.value).get();
}

TEST(TickStore, NumbersTicksAndKeepsThemAcrossAReopen) {
  fix::test::TempDir dir;
  {
    auto store = openStore(dir.file("XAUUSD"));
    std::vector<Tick> first;
    for (int i = 0; i < 1500; ++i) first.push_back(tickAt(kDay + i * kSecond, 2650 + i * 0.01));
    ASSERT_FALSE(store->append(first));
    // append() writes the numbers into the caller's own vector, which is why it is passed a named
    // vector here and the numbers are read from it.
    EXPECT_EQ(first.front().seq, 1);
    EXPECT_EQ(first.back().seq, 1500);
  }
  // The first store was closed at the end of its scope, so the last number has to come from disk.
  auto store = openStore(dir.file("XAUUSD"));
  EXPECT_EQ(store->lastSeq(), 1500);
  // The jump in time leaves no gap in the numbers: the tick at second 2000 follows 1500 as 1501.
  std::vector<Tick> more = {tickAt(kDay + 2000 * kSecond, 2700)};
  ASSERT_FALSE(store->append(more));
  EXPECT_EQ(more[0].seq, 1501) << "numbers go on from the stored ones";

  auto last = store->query({3, std::nullopt, std::nullopt});
  ASSERT_FALSE(last.err);
  EXPECT_THAT(seqs(*last.value), ::testing::ElementsAre(1499, 1500, 1501));
  const Tick& latest = last.value.get().back();
  EXPECT_EQ(latest.timeUs, kDay + 2000 * kSecond);
  EXPECT_DOUBLE_EQ(latest.bid, 2700);
  EXPECT_DOUBLE_EQ(latest.ask, 2700.4);
  EXPECT_EQ(latest.lp, "ORLEQ2");
  EXPECT_EQ(latest.symbol, "XAUUSD");
}

// Tick i lies at second i and has number i + 1. From second 2 to second 5 holds i = 2, 3 and 4, so
// numbers 3 to 5; a limit of 2 keeps the later two, 4 and 5. With from equal to to the range is
// empty, not an error.
TEST(TickStore, RangesAreFromInclusiveToExclusiveAndLimitTakesTheLatest) {
  fix::test::TempDir dir;
  auto store = openStore(dir.file("XAUUSD"));
  std::vector<Tick> ticks;
  for (int i = 0; i < 10; ++i) ticks.push_back(tickAt(kDay + i * kSecond, 2650 + i));
  ASSERT_FALSE(store->append(ticks));
  struct Case {
    TickRange range;
    std::vector<int64_t> expected;
  } cases[] = {
      {{100, kDay + 2 * kSecond, kDay + 5 * kSecond}, {3, 4, 5}},
      {{2, kDay + 2 * kSecond, kDay + 5 * kSecond}, {4, 5}},
      {{100, kDay + 8 * kSecond, std::nullopt}, {9, 10}},
      {{100, std::nullopt, kDay + kSecond}, {1}},
      {{100, kDay + 3 * kSecond, kDay + 3 * kSecond}, {}},
      {{100, kDay + 20 * kSecond, std::nullopt}, {}},
  };
  for (const Case& c : cases) {
    auto got = store->query(c.range);
    ASSERT_FALSE(got.err);
    EXPECT_EQ(seqs(*got.value), c.expected);
  }
}

TEST(TickStore, RetentionByAgeAndByCount) {
  fix::test::TempDir dir;
  auto store = openStore(dir.file("XAUUSD"));
  std::vector<Tick> ticks;
  for (int i = 0; i < 10; ++i) ticks.push_back(tickAt(kDay + i * 3600 * kSecond, 2650));
  ASSERT_FALSE(store->append(ticks));
  // Two hours back from the last tick's time: the ticks of those two hours stay, the one
  // exactly two hours old among them.
  auto removed = store->trim({std::chrono::hours(2), 0}, kDay + 9 * 3600 * kSecond);
  ASSERT_FALSE(removed.err);
  // The ticks are an hour apart and the clock stands at hour 9, so the cut is at hour 7. Hours 0
  // to 6 go, seven ticks, and numbers 8, 9 and 10 stay. The count of 0 sets no limit, or these
  // would go too.
  EXPECT_EQ(*removed.value, 7);
  // Now by count alone: of the three left, the oldest goes. The numbers of the remaining ticks do
  // not change.
  removed = store->trim({std::chrono::seconds(0), 2}, 0);
  EXPECT_EQ(*removed.value, 1);
  EXPECT_THAT(seqs(*store->query({100, {}, {}}).value), ::testing::ElementsAre(9, 10));
}

TEST(TickHub, UnknownSymbolsHaveNoTicksAndGetNoFolder) {
  fix::test::TempDir dir;
  TickHub hub(dir.path(), {});
  ASSERT_FALSE(
      hub.publish({tickAt(kDay, 2650), tickAt(kDay, 1.08, "EURUSD"), tickAt(kDay + 1, 2651)}));
  // The three ticks came mixed in one call; each symbol has its own numbering, so the second
  // XAUUSD tick is 2 although it was third in the list.
  EXPECT_EQ(hub.lastSeq("XAUUSD"), 2);
  EXPECT_EQ(hub.lastSeq("EURUSD"), 1);
  auto none = hub.query("GBPUSD", {});
  ASSERT_FALSE(none.err);
  EXPECT_TRUE(none.value.get().empty());
  // Queries name symbols freely, so asking for an unknown one must not leave anything on disk.
  EXPECT_FALSE(std::filesystem::exists(dir.file("GBPUSD")));
  EXPECT_TRUE(std::filesystem::exists(dir.file("XAUUSD/ticks.db")));
}

TEST(TickHub, RetentionRunsOnThePublishingThreadByTheInjectedClock) {
  fix::test::TempDir dir;
  int64_t now = kDay;
  // The clock captures now by reference, so changing the variable moves the hub's time and no test
  // has to sleep.
  TickHub hub(dir.path(), {std::chrono::hours(1), 0}, [&] { return now; });
  ASSERT_FALSE(hub.publish({tickAt(kDay - 2 * 3600 * kSecond, 2650), tickAt(kDay, 2651)}));
  // The tick two hours old was stored as number 1 and trimmed within the same publish, so the
  // first one left is number 2.
  EXPECT_THAT(seqs(*hub.query("XAUUSD", {}).value), ::testing::ElementsAre(2));
  // An hour later the tick that was new is old in its turn.
  now = kDay + 3600 * kSecond + 1;
  // At one hour and one microsecond after kDay the cut lies at kDay + 1, so the tick at kDay is
  // just too old. The extra microsecond matters: a tick exactly as old as the limit is kept.
  ASSERT_FALSE(hub.publish({tickAt(now, 2652)}));
  EXPECT_THAT(seqs(*hub.query("XAUUSD", {}).value), ::testing::ElementsAre(3));
}

TEST(TopOfBook, OneSidedQuotesJoinTheOtherSideOfTheSameProvider) {
  TopOfBook book;
  // A price of 0 marks the side the quote does not carry.
  auto quote = [](std::string lp, double bid, double ask, int64_t at) {
    Tick t = tickAt(at, bid);
    t.ask = ask;
    t.lp = std::move(lp);
    return t;
  };
  struct Step {
    Tick quote;
    std::optional<std::pair<double, double>> out;  // bid, ask
  } steps[] = {
      {quote("A", 2650.1, 0, 1), std::nullopt},  // no ask yet
      {quote("A", 0, 2650.5, 2), std::pair{2650.1, 2650.5}},
      {quote("B", 0, 2650.7, 3), std::nullopt},  // another provider's book
      {quote("A", 2650.2, 0, 4), std::pair{2650.2, 2650.5}},
      {quote("A", 2650.3, 2650.6, 5), std::pair{2650.3, 2650.6}},
      {quote("B", 2650.4, 0, 6), std::pair{2650.4, 2650.7}},
  };
  // The steps share one book and depend on their order. The last one joins B's bid of 2650.4 to
  // B's own ask of 2650.7 from step three, not to A's later 2650.6.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.quote.timeUs);
    auto got = book.apply(s.quote);
    ASSERT_EQ(got.has_value(), s.out.has_value());
    if (!got) continue;
    EXPECT_DOUBLE_EQ(got->bid, s.out->first);
    EXPECT_DOUBLE_EQ(got->ask, s.out->second);
    // The joined tick carries the time and provider of the quote that completed it, not those of
    // the older side.
    EXPECT_EQ(got->timeUs, s.quote.timeUs);
    EXPECT_EQ(got->lp, s.quote.lp);
  }
}

TEST(TicksRequest, ParametersAndTheirErrors) {
  struct Case {
    const char* target;
    std::optional<TickRange> expected;  // nullopt: 400
    // Used by the rows that give no symbol of their own.
    const char* symbol = "XAUUSD";
  } cases[] = {
      {"/api/v1/ticks/XAUUSD?limit=5", TickRange{5, {}, {}}},
      {"/api/v1/ticks/XAUUSD", TickRange{kDefaultLimit, {}, {}}},
      {"/api/v1/ticks/XAUUSD?limit=1000000", TickRange{kMaxLimit, {}, {}}},
      {"/api/v1/ticks/XAUUSD?limit=99999999999999999999999", TickRange{kMaxLimit, {}, {}}},
      {"/api/v1/ticks/XAUUSD?from=1798848000000&to=1798848001500",
       TickRange{kDefaultLimit, kDay, kDay + 1'500'000}},
      {"/api/v1/ticks/XAUUSD?from=2027-01-02T00:00:00Z", TickRange{kDefaultLimit, kDay, {}}},
      {"/api/v1/ticks/XAUUSD?from=2027-01-02", TickRange{kDefaultLimit, kDay, {}}},
      {"/api/v1/ticks/XAUUSD?from=2027-01-02T01:00:00.25%2B01:00",
       TickRange{kDefaultLimit, kDay + 250'000, {}}},
      {"/api/v1/ticks/XAUUSD?to=2027-01-01T23:30:00-00:30", TickRange{kDefaultLimit, {}, kDay}},
      {"/api/v1/ticks/EUR-USD.x?limit=1", TickRange{1, {}, {}}, "EUR-USD.x"},
      {"/api/v1/ticks/XAUUSD?limit=0", std::nullopt},
      {"/api/v1/ticks/XAUUSD?limit=-3", std::nullopt},
      {"/api/v1/ticks/XAUUSD?limit=5x", std::nullopt},
      {"/api/v1/ticks/XAUUSD?limit=", std::nullopt},
      {"/api/v1/ticks/XAUUSD?from=yesterday", std::nullopt},
      {"/api/v1/ticks/XAUUSD?from=2027-02-30", std::nullopt},
      {"/api/v1/ticks/XAUUSD?from=2027-01-02T25:00:00Z", std::nullopt},
      {"/api/v1/ticks/XAUUSD?from=99999999999999999999", std::nullopt},
      {"/api/v1/ticks/XAUUSD?from=2000&to=1000", std::nullopt},
      {"/api/v1/ticks/XAUUSD?limt=5", std::nullopt},
      {"/api/v1/ticks/..?limit=5", std::nullopt},
      {"/api/v1/ticks/%2E%2E%2Fetc?limit=5", std::nullopt},
      {"/api/v1/ticks/?limit=5", std::nullopt},
  };
  // Times come as milliseconds or ISO text: 1798848001500 is kDay + 1,500,000 microseconds, and
  // 01:00:00.25 at +01:00 is a quarter second after midnight UTC. The plus is written %2B, since a
  // bare one can be read as a space in a query. A limit too large for an integer is cut to
  // kMaxLimit, but a time too large is an error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = parseTicksRequest(c.target);
    if (!c.expected) {
      EXPECT_TRUE(r.err);
      // Every refusal has this one code, whether the fault lies in the symbol, a value or a
      // misspelt parameter name such as "limt".
      EXPECT_EQ(r.err.code(), fix::ErrorCode::kConfiguration);
      continue;
    }
    ASSERT_FALSE(r.err) << r.err.message();
    EXPECT_EQ(r.value.get().symbol, c.symbol);
    EXPECT_EQ(r.value.get().range.limit, c.expected->limit);
    EXPECT_EQ(r.value.get().range.fromUs, c.expected->fromUs);
    EXPECT_EQ(r.value.get().range.toUs, c.expected->toUs);
  }
}

TEST(BusRecord, MarketDataRecordsAndWhatIsPassedOver) {
  std::string why;
  auto t = tickFromBusRecord(
      R"({"schema":1,"kind":"md","session":"ORLEQ2","inSeq":7,"idx":0,"symbol":"XAUUSD",)"
      R"("bid":"2650.5","ask":"2650.9","bidSize":"10","askSize":"5","mdReqID":"MD_1",)"
      R"("timeNs":1798848000123456789})",
      why);
  ASSERT_TRUE(t) << why;
  EXPECT_EQ(t->symbol, "XAUUSD");
  EXPECT_DOUBLE_EQ(t->bid, 2650.5);
  EXPECT_DOUBLE_EQ(t->ask, 2650.9);
  EXPECT_DOUBLE_EQ(t->bidSize, 10);
  EXPECT_DOUBLE_EQ(t->askSize, 5);
  // Nanoseconds are cut, not rounded: ...123456789 becomes ...123456, where rounding would give
  // ...123457.
  EXPECT_EQ(t->timeUs, 1798848000123456);
  // The provider is taken from the record's session.
  EXPECT_EQ(t->lp, "ORLEQ2");

  // In turn: no JSON, no object, another kind, no symbol, a symbol that would leave its folder, a
  // bid that is only partly a number, an ask of the wrong type and no time.
  const char* passedOver[] = {
      "not json",
      "[1,2]",
      R"({"kind":"exec","symbol":"XAUUSD"})",
      R"({"kind":"md","bid":"1","ask":"2","timeNs":1})",
      R"({"kind":"md","symbol":"../x","bid":"1","ask":"2","timeNs":1})",
      R"({"kind":"md","symbol":"XAUUSD","bid":"1.2.3","ask":"2","timeNs":1})",
      R"({"kind":"md","symbol":"XAUUSD","bid":"1","ask":true,"timeNs":1})",
      R"({"kind":"md","symbol":"XAUUSD","bid":"1","ask":"2"})",
  };
  for (const char* payload : passedOver) {
    // Cleared each time so that a reason left by the payload before cannot satisfy the check.
    why.clear();
    EXPECT_FALSE(tickFromBusRecord(payload, why)) << payload;
    EXPECT_FALSE(why.empty()) << payload;
  }
}

TEST(Gzip, NegotiationAndARoundTrip) {
  EXPECT_TRUE(acceptsGzip("gzip, deflate, br"));
  // Coding names are matched without regard to case, and any quality above zero will do; further
  // down, q=0 and q=0.000 both mean that gzip is refused.
  EXPECT_TRUE(acceptsGzip("deflate;q=1, GZIP;q=0.5"));
  EXPECT_TRUE(acceptsGzip("*"));
  EXPECT_FALSE(acceptsGzip(""));
  EXPECT_FALSE(acceptsGzip("deflate, br"));
  EXPECT_FALSE(acceptsGzip("gzip;q=0"));
  EXPECT_FALSE(acceptsGzip("gzip;q=0.000"));
  auto packed = gzipCompress(std::string(10000, 'a'));
  ASSERT_TRUE(packed);
  EXPECT_LT(packed->size(), 200u);
  // Every gzip stream begins with these two bytes; a bare zlib or deflate stream would not.
  EXPECT_EQ(static_cast<unsigned char>((*packed)[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>((*packed)[1]), 0x8b);
}

TEST(Settings, FileValuesCommandLineOverridesAndErrors) {
  fix::test::TempDir dir;
  fix::test::writeFile(dir.file("t.toml"), R"(listen = "127.0.0.1:8001"
data_root = "/srv/ticks"
retain_hours = 48
retain_ticks = 1000000
token = "s3cret"
allowed_origins = ["http://example.test"]
[bus]
url = "nats://127.0.0.1:4222"
durable = "ticks-a"
[feed]
settings = "fix.toml"
symbols = ["XAUUSD", "EURUSD"]
)");
  const std::string file = dir.file("t.toml");
  // The flag stands before --config and still wins over the file's listen value, so the order of
  // the arguments does not matter.
  const char* argv[] = {"tick-service", "--listen", "[::1]:0", "--config", file.c_str()};
  auto s = settingsFromArgs(5, argv);
  ASSERT_FALSE(s.err) << s.err.message();
  // The brackets only separate an IPv6 address from its port and are not part of the host.
  EXPECT_EQ(s.value.get().listenHost, "::1");
  EXPECT_EQ(s.value.get().listenPort, 0);
  EXPECT_EQ(s.value.get().dataRoot, "/srv/ticks");
  EXPECT_EQ(s.value.get().retention.maxAge, std::chrono::hours(48));
  EXPECT_EQ(s.value.get().retention.maxTicks, 1000000);
  EXPECT_EQ(s.value.get().token, "s3cret");
  EXPECT_EQ(s.value.get().natsURL, "nats://127.0.0.1:4222");
  EXPECT_EQ(s.value.get().durable, "ticks-a");
  // The file names no stream, so this is the default.
  EXPECT_EQ(s.value.get().stream, "FIXGW_MD");
  // A relative path in the file is taken from the file's own folder, not from where the program
  // was started.
  EXPECT_EQ(s.value.get().fixSettings, std::filesystem::path(dir.path()) / "fix.toml");
  EXPECT_THAT(s.value.get().symbols, ::testing::ElementsAre("XAUUSD", "EURUSD"));

  struct Bad {
    const char* text;
    // What the message must contain so that the user can find the mistake: the key, with its table
    // in front as in "bus.urll", or file and line where the text is not valid TOML.
    const char* where;
  } bad[] = {
      {"listen = \"127.0.0.1\"\n", "listen"},
      {"retain_hours = -1\n", "retain_hours"},
      {"colour = \"red\"\n", "colour"},
      {"[bus]\nurll = \"x\"\n", "bus.urll"},
      {"[feed]\nsymbols = [\"../etc\"]\n", "feed.symbols"},
      {"token = 5\n", "token"},
      {"listen = \n", "t.toml:1"},
  };
  for (const Bad& b : bad) {
    fix::test::writeFile(file, b.text);
    auto r = loadSettings(file);
    ASSERT_TRUE(r.err) << b.text;
    EXPECT_THAT(r.err.message(), ::testing::HasSubstr(b.where)) << b.text;
  }
  // A name that is no file, or a FIFO nobody writes to, is an error at once, never a wait.
  const std::string fifo = dir.file("fifo.toml");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer comes, so a loader that simply
  // opened it would hang here.
  for (const std::string& path : {fifo, dir.file("absent.toml")}) {
    auto r = loadSettings(path);
    ASSERT_TRUE(r.err) << path;
    EXPECT_THAT(r.err.message(), ::testing::HasSubstr(path));
  }
  const char* unknownFlag[] = {"tick-service", "--port", "1"};
  EXPECT_TRUE(settingsFromArgs(3, unknownFlag).err);
}

}  // namespace
}  // namespace ticks
