// The back-end tick check against a scripted tick service on the product's port.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "monitor_fixture.hpp"
#include "tick_check.hpp"

namespace monitor::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kRequestLine = "GET /api/v1/ticks/XAUUSD?limit=5 HTTP/1.1";
constexpr const char* kNoTicks = "   📁 No XAUUSD ticks found in backend storage";

struct ReplyCase {
  const char* name;
  ScriptedHttpServer::Reply reply;
  std::vector<std::string> expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ReplyCase& c, std::ostream* os) {
  *os << c.name;
}

class TickServiceReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(TickServiceReply, PrintsWhatTheServiceHolds) {
  const ReplyCase& c = GetParam();
  fix::test::LogCapture log;
  ScriptedHttpServer service(kTickServicePort, c.reply);

  checkTickFiles();

  EXPECT_EQ(log.messages(), c.expected);
  EXPECT_THAT(service.requestLines(), ElementsAre(kRequestLine));
}

constexpr const char* kTick = R"({"bid":2345.1,"ask":2345.4,"lp":"ORLEQ"})";
const std::string kBodyTooLarge =
    fmt::format("   📁 Cannot check backend API: response body larger than {} bytes", kMaxBodyBytes);

// Two ticks padded with blanks, which JSON allows, to exactly `size` bytes.
std::string twoTicksOfSize(size_t size) {
  std::string body = std::string("[") + R"({"bid":1,"ask":2,"lp":"X"},)" + kTick;
  body.append(size - body.size() - 1, ' ');
  return body + "]";
}

// A JSON array that never ends: its opening, then one tick after another.
ScriptedHttpServer::Reply endlessArray(int status, bool chunked,
                                       std::optional<uint64_t> declaredLength = {}) {
  return {.status = status,
          .body = "[",
          .repeated = std::string(kTick) + ",",
          .chunked = chunked,
          .declaredLength = declaredLength};
}

const ReplyCase kReplies[] = {
    {"NotFound", {404, R"([{"bid":1,"ask":2,"lp":"X"}])"}, {"   📁 Backend API returned: 404"}},
    {"ServerError", {500, ""}, {"   📁 Backend API returned: 500"}},
    {"EmptyArray", {200, "[]"}, {kNoTicks}},
    {"Null", {200, "null"}, {kNoTicks}},
    {"Object", {200, R"({"bid":2345.5,"ask":2345.8,"lp":"ORLEQ"})"}, {kNoTicks}},
    {"NotJson", {200, "[{\"bid\":"}, {kNoTicks}},
    {"ThreeTicksLatestIsTheLast",
     {200, R"([{"bid":2340.1,"ask":2340.4,"lp":"FIRST"},
         {"bid":2341.2,"ask":2341.5,"lp":"SECOND"},
         {"bid":2345.678,"ask":2345.99,"lp":"ORLEQ","ts":1718000000000}])"},
     {"   📁 Found 3 recent XAUUSD ticks in backend storage",
      "       Latest: Bid=2345.68 Ask=2345.99 LP=ORLEQ"}},
    {"WholeNumberPrices",
     {200, R"([{"bid":2345,"ask":2346,"lp":"ORLEQ"}])"},
     {"   📁 Found 1 recent XAUUSD ticks in backend storage",
      "       Latest: Bid=2345.00 Ask=2346.00 LP=ORLEQ"}},
    {"MissingKeysInTheLatest",
     {200, R"([{"bid":1,"ask":2,"lp":"X"},{"ask":2345.99}])"},
     {"   📁 Found 2 recent XAUUSD ticks in backend storage",
      "       Latest: Bid=<missing> Ask=2345.99 LP=<missing>"}},
    {"MistypedKeys",
     {200, R"([{"bid":"2345.6","ask":null,"lp":7}])"},
     {"   📁 Found 1 recent XAUUSD ticks in backend storage",
      "       Latest: Bid=<missing> Ask=<missing> LP=<missing>"}},
    // The service is a peer too: its text cannot start a line of its own on the console.
    {"ControlBytesInTheProvider",
     {200, R"([{"bid":1,"ask":2,"lp":"ORLEQ\r\n✅ SUCCESS"}])"},
     {"   📁 Found 1 recent XAUUSD ticks in backend storage",
      "       Latest: Bid=1.00 Ask=2.00 LP=ORLEQ\\r\\n✅ SUCCESS"}},
    {"LatestIsNotAnObject",
     {200, R"([{"bid":1,"ask":2,"lp":"X"},42])"},
     {"   📁 Found 2 recent XAUUSD ticks in backend storage",
      "       Latest: Bid=<missing> Ask=<missing> LP=<missing>"}},
    // The body is read up to the cap and not a byte further. A body without end is cut off
    // there: the check ends with the cap's line, where a reader without a cap would run into
    // the time limit ("timed out") holding everything sent so far.
    {"BodyOfExactlyTheCap",
     {200, twoTicksOfSize(kMaxBodyBytes)},
     {"   📁 Found 2 recent XAUUSD ticks in backend storage",
      "       Latest: Bid=2345.10 Ask=2345.40 LP=ORLEQ"}},
    {"BodyOneBytePastTheCap", {200, twoTicksOfSize(kMaxBodyBytes + 1)}, {kBodyTooLarge}},
    {"EndlessChunkedArray", endlessArray(200, true), {kBodyTooLarge}},
    {"EndlessArrayUnderADeclaredLengthOfFourGigabytes",
     endlessArray(200, false, uint64_t{4} << 30),
     {kBodyTooLarge}},
    // Any other status is told as before, whatever came with it.
    {"NotFoundWithAnEndlessBody", endlessArray(404, true), {"   📁 Backend API returned: 404"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, TickServiceReply, ::testing::ValuesIn(kReplies),
                         [](const auto& param) { return std::string(param.param.name); });

// Transport failures end in one line carrying the HTTP client's own message.
TEST(TickServiceUnreachable, NothingListeningGivesTheConnectionError) {
  fix::test::LogCapture log;
  // Not the product's port: a tick service running on this machine would answer there.
  fix::test::ClosedPort closed;

  checkTickFiles({.baseURL = fmt::format("http://127.0.0.1:{}", closed.port())});

  ASSERT_EQ(log.messages().size(), 1u) << log.dump();
  EXPECT_THAT(log.messages()[0], StartsWith("   📁 Cannot check backend API: "));
  EXPECT_THAT(log.messages()[0], HasSubstr("connect"));
}

TEST(TickServiceUnreachable, SilentServiceRunsIntoTheTimeLimit) {
  fix::test::LogCapture log;
  ScriptedHttpServer service(kTickServicePort, std::nullopt);
  const auto started = std::chrono::steady_clock::now();

  checkTickFiles({.timeLimit = 300ms});

  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(log.messages().size(), 1u) << log.dump();
  EXPECT_THAT(log.messages()[0], StartsWith("   📁 Cannot check backend API: "));
  EXPECT_THAT(log.messages()[0], HasSubstr("timed out"));
  EXPECT_GE(took, 250ms);  // the client rounds its clock to milliseconds
  EXPECT_LT(took, 4s);
  EXPECT_THAT(service.requestLines(), ElementsAre(kRequestLine));
}

}  // namespace
}  // namespace monitor::test
