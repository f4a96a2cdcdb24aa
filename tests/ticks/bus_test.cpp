// The bus reader against a real nats-server with JetStream, started by the test on a free
// port: records published as the gateway's bus service publishes them become stored ticks,
// and a reader started again goes on from where it stopped.
#include <nats/nats.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bus_source.hpp"
#include "test_support.hpp"
#include "tick_hub.hpp"

namespace ticks {
namespace {

using namespace std::chrono_literals;

// nats-server -js on a port of its own choosing, its store in a folder of the test's.
class NatsServer {
 public:
  // The shell receives store_.path() as $0, so a path with spaces survives, and exec turns the
  // shell itself into the server, leaving one process to stop. Port -1 lets the server pick a free
  // port, which is then read from its log; 2>&1 brings that log into the captured output.
  NatsServer()
      : process_({"/bin/sh", "-c",
                  "exec /usr/sbin/nats-server -js -a 127.0.0.1 -p -1 -sd \"$0\" 2>&1",
                  store_.path()}) {
    const std::string marker = "Listening for client connections on 127.0.0.1:";
    // Without the marker within 20 seconds port_ stays 0, which the tests check before they use
    // the URL.
    if (!process_.waitForLine(marker, 20s)) return;
    for (const auto& line : process_.lines()) {
      const size_t at = line.find(marker);
      if (at != std::string::npos) port_ = std::atoi(line.c_str() + at + marker.size());
    }
  }
  int port() const { return port_; }
  std::string url() const { return fmt::format("nats://127.0.0.1:{}", port_); }

 private:
  // Declared before process_, because the command line is built from its path; members go in
  // reverse order, so the server is destroyed before its folder.
  fix::test::TempDir store_;
  fix::test::ChildProcess process_;
  int port_ = 0;
};

// The gateway's side of the bus, as far as market data goes.
class Publisher {
 public:
  // The checks are EXPECT because gtest's ASSERT macros return from the function and cannot be
  // used in a constructor.
  explicit Publisher(const std::string& url) {
    EXPECT_EQ(natsConnection_ConnectTo(&conn_, url.c_str()), NATS_OK);
    EXPECT_EQ(natsConnection_JetStream(&js_, conn_, nullptr), NATS_OK);
  }
  ~Publisher() {
    // The JetStream context works over the connection, so it goes first.
    jsCtx_Destroy(js_);
    natsConnection_Destroy(conn_);
  }
  void makeStream() {
    // "*" stands for one token and ">" for all that follow, so the stream takes in
    // "fixgw.ORLEQ2.md.XAUUSD".
    const char* subjects[] = {"fixgw.*.md.>"};
    jsStreamConfig sc;
    jsStreamConfig_Init(&sc);
    sc.Name = "FIXGW_MD";
    sc.Subjects = subjects;
    sc.SubjectsLen = 1;
    jsStreamInfo* si = nullptr;
    ASSERT_EQ(js_AddStream(&si, js_, &sc, nullptr, nullptr), NATS_OK);
    jsStreamInfo_Destroy(si);
  }
  void publish(int inSeq, const std::string& payload) {
    natsMsg* m = nullptr;
    ASSERT_EQ(natsMsg_Create(&m, "fixgw.ORLEQ2.md.XAUUSD", nullptr, payload.data(),
                             static_cast<int>(payload.size())),
              NATS_OK);
    // JetStream drops a message whose id it has seen within its duplicate window, so each record
    // of a test needs an inSeq of its own.
    natsMsgHeader_Set(m, "Nats-Msg-Id", fmt::format("ORLEQ2:{}:0", inSeq).c_str());
    jsPubAck* ack = nullptr;
    // This call waits for the server's acknowledgement, so the record is in the stream when
    // publish returns. The message still belongs to the caller and is destroyed below.
    EXPECT_EQ(js_PublishMsg(&ack, js_, m, nullptr, nullptr), NATS_OK);
    jsPubAck_Destroy(ack);
    natsMsg_Destroy(m);
  }
  // Prices and sizes go as strings, the time as a number of nanoseconds. Each inSeq adds one
  // millisecond: 5 gives 1798848000005000000, stored as 1798848000005000 microseconds.
  void quote(int inSeq, const std::string& bid) {
    publish(inSeq, fmt::format(R"({{"schema":1,"kind":"md","session":"ORLEQ2","inSeq":{},"idx":0,)"
                               R"("symbol":"XAUUSD","bid":"{}","ask":"2651","bidSize":"1",)"
                               R"("askSize":"2","mdReqID":"MD_XAUUSD_1","timeNs":{}}})",
                               inSeq, bid, 1798848000000000000LL + inSeq * 1000000LL));
  }

 private:
  natsConnection* conn_ = nullptr;
  jsCtx* js_ = nullptr;
};

std::vector<double> storedBids(TickHub& hub) {
  std::vector<double> out;
  auto got = hub.query("XAUUSD", {1000, {}, {}});
  for (const Tick& t : got.value.get()) out.push_back(t.bid);
  return out;
}

TEST(BusSource, StoresTheStreamsQuotesAndResumesWhereItStopped) {
  NatsServer nats;
  ASSERT_GT(nats.port(), 0) << "is nats-server installed?";
  fix::test::TempDir dir;
  fix::test::LogCapture log;
  TickHub hub(dir.path(), {});
  Publisher publisher(nats.url());
  publisher.makeStream();
  for (int i = 1; i <= 3; ++i) publisher.quote(i, fmt::format("2650.{}", i));
  // This record has no bid and must be passed over without taking a sequence number, so five
  // published records end at number 4.
  publisher.publish(4, R"({"schema":1,"kind":"md","session":"ORLEQ2","symbol":"XAUUSD"})");
  publisher.quote(5, "2650.5");
  {
    // The inner scope destroys this reader before records 6 and 7 are published; the hub outlives
    // it and is used by the next reader.
    BusSource source({nats.url(), "FIXGW_MD", "ticks-test", "fixgw"}, hub);
    ASSERT_TRUE(fix::test::eventually([&] { return hub.lastSeq("XAUUSD") == 4; }, 20s));
    EXPECT_TRUE(log.waitFor("passed over a record on fixgw.ORLEQ2.md.XAUUSD: no bid"));
    EXPECT_EQ(hub.feedState(), "bus connected");
    auto latest = hub.query("XAUUSD", {1, {}, {}});
    EXPECT_EQ(latest.value.get().back().lp, "ORLEQ2");
    EXPECT_EQ(latest.value.get().back().timeUs, 1798848000005000LL);
  }
  // Published while no reader runs: the durable consumer keeps them.
  publisher.quote(6, "2650.6");
  publisher.quote(7, "2650.7");
  // The same durable name makes the server go on from the first one's position. A different name
  // would be a new consumer with no position to resume.
  BusSource again({nats.url(), "FIXGW_MD", "ticks-test", "fixgw"}, hub);
  ASSERT_TRUE(fix::test::eventually([&] { return hub.lastSeq("XAUUSD") == 6; }, 20s));
  // Nothing already stored came again before them.
  EXPECT_THAT(storedBids(hub),
              ::testing::ElementsAre(2650.1, 2650.2, 2650.3, 2650.5, 2650.6, 2650.7));
}

TEST(BusSource, MakesTheStreamWhenItComesFirstAndWaitsForABusThatIsDown) {
  fix::test::TempDir dir;
  fix::test::LogCapture log;
  {
    // Nothing listens on this port, so the reader has to report the failure and keep the state at
    // "bus connecting".
    fix::test::ClosedPort closed;
    TickHub hub(dir.file("down"), {});
    BusSource source({fmt::format("nats://127.0.0.1:{}", closed.port()), "FIXGW_MD", "t", "fixgw"},
                     hub);
    ASSERT_TRUE(log.waitFor("cannot connect", 20s));
    EXPECT_EQ(hub.feedState(), "bus connecting");
  }
  NatsServer nats;
  ASSERT_GT(nats.port(), 0);
  TickHub hub(dir.file("up"), {});
  BusSource source({nats.url(), "FIXGW_MD", "ticks-test", "fixgw"}, hub);
  // The publisher makes no stream in this test, so the reader has to have made it before the quote
  // goes out; otherwise the publish would get no acknowledgement.
  ASSERT_TRUE(fix::test::eventually([&] { return hub.feedState() == "bus connected"; }, 20s));
  Publisher publisher(nats.url());
  publisher.quote(1, "2650.25");
  ASSERT_TRUE(fix::test::eventually([&] { return hub.lastSeq("XAUUSD") == 1; }, 20s));
  EXPECT_THAT(storedBids(hub), ::testing::ElementsAre(2650.25));
}

TEST(BusSource, TicksTheStoreCannotTakeStayOnTheBus) {
  NatsServer nats;
  ASSERT_GT(nats.port(), 0);
  fix::test::TempDir dir;
  fix::test::LogCapture log;
  // A file where the symbol's folder should be: its store cannot open.
  fix::test::writeFile(dir.file("XAUUSD"), "in the way");
  TickHub hub(dir.path(), {});
  Publisher publisher(nats.url());
  publisher.makeStream();
  publisher.quote(1, "2650.1");
  BusSource source({nats.url(), "FIXGW_MD", "ticks-test", "fixgw"}, hub);
  ASSERT_TRUE(log.waitFor("cannot store ticks", 20s));
  // With the file gone the folder can be made. The reader must then offer the same tick again, and
  // its number 1 and single stored bid show that it was neither lost nor stored twice.
  std::filesystem::remove(dir.file("XAUUSD"));
  ASSERT_TRUE(fix::test::eventually([&] { return hub.lastSeq("XAUUSD") == 1; }, 20s));
  EXPECT_THAT(storedBids(hub), ::testing::ElementsAre(2650.1));
}

}  // namespace
}  // namespace ticks
