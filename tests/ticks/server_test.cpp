// The tick service's HTTP side in this process, on a free port: the API's answers, the live
// stream's order and batching, its Origin and token checks, a client that does not read, and
// a restart over the same folder.
#include <zlib.h>

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "http_server.hpp"
#include "test_support.hpp"
#include "tick_hub.hpp"

namespace ticks {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using nlohmann::json;

constexpr int64_t kSecond = 1'000'000;
constexpr int64_t kDay = 1798848000LL * kSecond;  // 2027-01-02T00:00:00Z

// Tick i lies i seconds after kDay with a bid of 2650 + i * 0.01. The number is left to the store:
// in an empty one tick i becomes number i + 1, so ticksFrom(0, 1200) is stored as 1 to 1200.
std::vector<Tick> ticksFrom(int first, int count, const std::string& symbol = "XAUUSD") {
  std::vector<Tick> out;
  for (int i = first; i < first + count; ++i) {
    Tick t;
    t.symbol = symbol;
    t.timeUs = kDay + i * kSecond;
    t.bid = 2650 + i * 0.01;
    t.ask = t.bid + 0.4;
    t.bidSize = 1;
    t.askSize = 2;
    t.lp = "ORLEQ2";
    out.push_back(t);
  }
  return out;
}

std::string gunzip(const std::string& packed) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib accept a gzip wrapper only, so a plain or zlib body
  // ends as "<not gzip>".
  inflateInit2(&z, 16 + MAX_WBITS);
  // The whole body is unpacked in one call, so it has to fit in this 1 MiB; a longer one would not
  // reach Z_STREAM_END and would also return the marker text.
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<not gzip>";
}

struct Service {
  explicit Service(const std::string& root, ServerSettings settings = {}) : hub(root, {}) {
    // Port 0 lets the system choose a free one, whatever the caller's settings say; port() tells
    // which it was.
    settings.port = 0;
    auto started = HttpServer::start(settings, hub);
    EXPECT_FALSE(started.err) << started.err.message();
    server = std::move(started.value).get();
  }
  uint16_t port() const { return server->port(); }
  // The server works on this hub, so the hub is declared first: it is built before the server and
  // destroyed after it.
  TickHub hub;
  std::unique_ptr<HttpServer> server;
};

// One keep-alive connection: every request goes over it.
class HttpClient {
 public:
  explicit HttpClient(uint16_t port) : host_(fmt::format("127.0.0.1:{}", port)), stream_(ioc_) {
    stream_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  }
  http::response<http::string_body> get(const std::string& target,
                                        http::verb method = http::verb::get,
                                        const std::string& acceptEncoding = "",
                                        const std::map<http::field, std::string>& extra = {}) {
    // Version 11 is HTTP/1.1, where a connection stays open unless one side says otherwise, so the
    // next get() can use the same socket.
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, host_);
    if (!acceptEncoding.empty()) req.set(http::field::accept_encoding, acceptEncoding);
    // set() replaces a field of the same name, so the extra fields win over those set above.
    for (const auto& [field, value] : extra) req.set(field, value);
    http::write(stream_, req);
    http::response<http::string_body> res;
    // A read may take in bytes past the end of this response. They stay in buffer_, which is why
    // it is a member and not a local.
    http::read(stream_, buffer_, res);
    return res;
  }

 private:
  std::string host_;
  // Declared before stream_, which is built on it and must be destroyed before it.
  net::io_context ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

class StreamClient {
 public:
  StreamClient(uint16_t port, const std::string& target, const std::string& origin = "")
      : ws_(ioc_) {
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    // The decorator runs while the handshake request is built, so it must be set before
    // handshake(). Without an origin no Origin header is sent, as from a client that is not a
    // browser.
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(http::field::origin, origin);
    }));
    // With an error code passed in, a refused upgrade does not throw; open() reports it
    // afterwards.
    ws_.handshake(response_, fmt::format("127.0.0.1:{}", port), target, ec_);
  }
  bool open() const { return !ec_; }
  void send(const json& m) { ws_.write(net::buffer(m.dump())); }
  json next() {
    beast::flat_buffer b;
    // One read gives one whole message, however many frames it came in. It blocks until a message
    // arrives and throws when the connection closes.
    ws_.read(b);
    return json::parse(beast::buffers_to_string(b.data()));
  }
  // Until a message of this type comes.
  json await(const std::string& type) {
    for (;;) {
      // Messages of other types are read and dropped, so a test that needs one of them has to ask
      // for it first. A message without a type compares as null and is skipped too.
      json m = next();
      if (m["type"] == type) return m;
    }
  }
  tcp::socket& socket() { return beast::get_lowest_layer(ws_).socket(); }

 private:
  net::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
  websocket::response_type response_;
  beast::error_code ec_;
};

TEST(TickApi, AnswersOverOneKeptAliveConnection) {
  fix::test::TempDir dir;
  Service service(dir.path());
  // publish() returns an error that tests false on success, hence ASSERT_FALSE. The two symbols
  // are numbered apart: XAUUSD runs to 1200, EURUSD to 3.
  ASSERT_FALSE(service.hub.publish(ticksFrom(0, 1200)));
  ASSERT_FALSE(service.hub.publish(ticksFrom(0, 3, "EURUSD")));
  HttpClient client(service.port());

  struct Case {
    std::string target;
    unsigned status;
    std::vector<int64_t> seqs;  // for a 200: first and last sequence number, and the count
  } cases[] = {
      {"/api/v1/ticks/XAUUSD?limit=5", 200, {1196, 1200, 5}},
      {"/api/v1/ticks/XAUUSD", 200, {1101, 1200, 100}},
      {"/api/v1/ticks/XAUUSD?limit=5000", 200, {201, 1200, 1000}},
      // from 10 s to 20 s after midnight: ticks 10..19, numbered 11..20.
      {"/api/v1/ticks/XAUUSD?from=1798848010000&to=1798848020000", 200, {11, 20, 10}},
      {"/api/v1/ticks/XAUUSD?from=2027-01-02T00:00:10Z&to=2027-01-02T00:00:20Z&limit=3",
       200,
       {18, 20, 3}},
      {"/api/v1/ticks/EURUSD?limit=5", 200, {1, 3, 3}},
      {"/api/v1/ticks/GBPUSD?limit=5", 200, {}},
      {"/api/v1/ticks/XAUUSD?from=2030-01-01", 200, {}},
      {"/api/v1/ticks/XAUUSD?limit=0", 400, {}},
      {"/api/v1/ticks/XAUUSD?limit=many", 400, {}},
      {"/api/v1/ticks/XAUUSD?from=noon", 400, {}},
      {"/api/v1/ticks/XAUUSD?to=1&from=2", 400, {}},
      {"/api/v1/ticks/..%2F..%2Fetc?limit=5", 400, {}},
      {"/api/v1/other", 404, {}},
  };
  // The limit takes the latest ticks of the range but the answer runs from oldest to newest:
  // limit=5 of 1200 gives 1196 to 1200. Without a limit 100 come back, and 5000 is cut to 1000,
  // which starts at 201.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = client.get(c.target);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res[http::field::content_type], "application/json");
    // With exceptions off, a body that is not JSON becomes a discarded value, neither object nor
    // array, so the checks below fail and print it instead of throwing.
    json body = json::parse(res.body(), nullptr, false);
    if (c.status != 200) {
      EXPECT_TRUE(body.is_object() && body["error"].is_string()) << res.body();
      continue;
    }
    ASSERT_TRUE(body.is_array()) << res.body();
    // A symbol without ticks, or a range past the last one, is still a 200 with an empty array,
    // not an error.
    if (c.seqs.empty()) {
      EXPECT_TRUE(body.empty());
      continue;
    }
    ASSERT_EQ(body.size(), static_cast<size_t>(c.seqs[2]));
    EXPECT_EQ(body.front()["seq"], c.seqs[0]);
    EXPECT_EQ(body.back()["seq"], c.seqs[1]);
    // The strict comparison holds because the test's ticks are a second apart.
    for (size_t i = 1; i < body.size(); ++i)
      EXPECT_LT(body[i - 1]["time"].get<int64_t>(), body[i]["time"].get<int64_t>());
    const json& latest = body.back();
    EXPECT_TRUE(latest["bid"].is_number());
    EXPECT_TRUE(latest["ask"].is_number());
    EXPECT_TRUE(latest["lp"].is_string());
    EXPECT_TRUE(latest["bidSize"].is_number());
    EXPECT_TRUE(latest["askSize"].is_number());
    // "time" is in milliseconds and "timeUs" in microseconds. They agree exactly here because
    // every tick lies on a whole second.
    EXPECT_EQ(latest["time"].get<int64_t>() * 1000, latest["timeUs"].get<int64_t>());
  }

  auto packed = client.get("/api/v1/ticks/XAUUSD?limit=1000", http::verb::get, "gzip, br");
  EXPECT_EQ(packed[http::field::content_encoding], "gzip");
  auto plain = client.get("/api/v1/ticks/XAUUSD?limit=1000");
  // A field that is absent reads as an empty string, so this says the answer was not compressed
  // for a client that did not ask.
  EXPECT_EQ(plain[http::field::content_encoding], "");
  EXPECT_EQ(gunzip(packed.body()), plain.body());
  EXPECT_LT(packed.body().size(), plain.body().size() / 3);

  EXPECT_EQ(client.get("/api/v1/ticks/XAUUSD", http::verb::post).result_int(), 405);
  auto health = client.get("/healthz");
  EXPECT_EQ(health.result_int(), 200);
  EXPECT_EQ(json::parse(health.body())["status"], "ok");
  auto page = client.get("/");
  EXPECT_EQ(page.result_int(), 200);
  EXPECT_THAT(page.body(), ::testing::HasSubstr("uPlot.iife.min.js"));
  EXPECT_EQ(client.get("/vendor/uplot/uPlot.iife.min.js").result_int(), 200);
  EXPECT_EQ(client.get("/vendor/uplot/LICENSE").result_int(), 200);
}

TEST(TickApi, OversizedRequestsAreRefused) {
  fix::test::TempDir dir;
  Service service(dir.path());
  HttpClient client(service.port());
  // The long padding makes the request's header part exceed what the server reads, so the refusal
  // comes before the unknown parameter could count.
  auto res = client.get("/api/v1/ticks/XAUUSD?limit=5&pad=" + std::string(20000, 'x'));
  EXPECT_EQ(res.result_int(), 413);
}

TEST(TickApi, ARestartKeepsTheTicksAndTheirNumbers) {
  fix::test::TempDir dir;
  {
    Service service(dir.path());
    ASSERT_FALSE(service.hub.publish(ticksFrom(0, 7)));
  }
  Service again(dir.path());
  // The first service is gone by the end of its scope, so number 8 for this tick can only come
  // from what was read back from the folder.
  ASSERT_FALSE(again.hub.publish(ticksFrom(7, 1)));
  HttpClient client(again.port());
  json body = json::parse(client.get("/api/v1/ticks/XAUUSD?limit=10").body());
  ASSERT_EQ(body.size(), 8u);
  for (size_t i = 0; i < body.size(); ++i) EXPECT_EQ(body[i]["seq"], i + 1);
}

TEST(TickStream, DeliversTheSubscribedSymbolInOrderInBatches) {
  fix::test::TempDir dir;
  Service service(dir.path());
  ASSERT_FALSE(service.hub.publish(ticksFrom(0, 5)));
  StreamClient client(service.port(), "/ws");
  ASSERT_TRUE(client.open());
  EXPECT_EQ(client.next()["type"], "status");
  client.send({{"type", "subscribe"}, {"symbols", {"XAUUSD"}}});
  json subscribed = client.await("subscribed");
  // A client loads history up to this number and takes live ticks after it. Five ticks were stored
  // before the subscription, so the first live one must be 6.
  EXPECT_EQ(subscribed["last"]["XAUUSD"], 5) << "the live ticks join the history after 5";

  constexpr int kTicks = 3000;
  // Publishing runs on its own thread so that ticks pile up while this one reads. EURUSD batches
  // go in between to show that a symbol not subscribed to never reaches the client.
  std::thread feed([&] {
    for (int i = 0; i < kTicks; i += 100) {
      ASSERT_FALSE(service.hub.publish(ticksFrom(5 + i, 100, "EURUSD")));
      ASSERT_FALSE(service.hub.publish(ticksFrom(5 + i, 100)));
    }
  });
  int64_t expected = 6;
  int frames = 0;
  // The last live tick is number 3005, five stored before plus 3000 published, and the loop ends
  // once it has been seen.
  while (expected <= 5 + kTicks) {
    json m = client.await("ticks");
    ++frames;
    for (const json& t : m["ticks"]) {
      ASSERT_EQ(t["symbol"], "XAUUSD");
      ASSERT_EQ(t["seq"], expected) << "a gap, a repeat or a change of order";
      ++expected;
    }
  }
  feed.join();
  // Fewer than 300 frames for 3000 ticks means more than ten ticks to a frame on average.
  EXPECT_LT(frames, kTicks / 10) << "ticks go out many to a frame";

  // A subscribe without symbols is answered with an error message on the open connection.
  client.send({{"type", "subscribe"}});
  EXPECT_EQ(client.await("error")["type"], "error");
}

TEST(TickStream, OriginAndTokenAreChecked) {
  fix::test::TempDir dir;
  ServerSettings settings;
  settings.token = "t0ken";
  settings.allowedOrigins = {"http://dashboard.test"};
  Service service(dir.path(), settings);
  // The service's own origin contains its port, which is known only once it has started.
  const std::string own = fmt::format("http://127.0.0.1:{}", service.port());
  struct Case {
    std::string target;
    std::string origin;
    unsigned status;  // 101: opened
  } cases[] = {
      {"/ws?token=t0ken", "", 101},
      {"/ws?token=t0ken", own, 101},
      {"/ws?token=t0ken&symbols=XAUUSD", "http://dashboard.test", 101},
      {"/ws?token=t0ken", "http://evil.test", 403},
      {"/ws?token=wrong", own, 401},
      {"/ws", own, 401},
      {"/ws?token=t0ken&symbols=..", own, 400},
      {"/other?token=t0ken", own, 404},
  };
  // Each refused case breaks one condition and keeps the others good, so its status points to that
  // check: origin 403, token 401, symbol 400, path 404. Which check goes first when two fail is
  // left open.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " from " + c.origin);
    StreamClient client(service.port(), c.target, c.origin);
    EXPECT_EQ(client.open(), c.status == 101);
    // The same upgrade by hand, to see the answer's status.
    HttpClient raw(service.port());
    // These are the fields a WebSocket handshake needs. Without them the server would see a plain
    // GET and the status would not be that of an upgrade.
    std::map<http::field, std::string> upgrade = {
        {http::field::connection, "Upgrade"},
        {http::field::upgrade, "websocket"},
        {http::field::sec_websocket_version, "13"},
        {http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ=="}};
    if (!c.origin.empty()) upgrade[http::field::origin] = c.origin;
    EXPECT_EQ(raw.get(c.target, http::verb::get, "", upgrade).result_int(), c.status);
  }
}

TEST(TickStream, AClientThatDoesNotReadIsDroppedWithItsQueueBounded) {
  fix::test::TempDir dir;
  ServerSettings settings;
  settings.clientQueueLimit = 2000;
  Service service(dir.path(), settings);
  // Symbols in the target subscribe at once, with no subscribe message to send.
  StreamClient stalled(service.port(), "/ws?symbols=XAUUSD");
  ASSERT_TRUE(stalled.open());
  // The smallest receive window this machine allows: the server's writes stall soon.
  stalled.socket().set_option(net::socket_base::receive_buffer_size(4096));
  StreamClient reader(service.port(), "/ws?symbols=XAUUSD");
  ASSERT_TRUE(reader.open());
  // Waiting for this ensures the reader is subscribed before the first batch, whose last number
  // the loop below waits for.
  reader.await("subscribed");

  constexpr int kBatch = 500;
  int published = 0;
  // How much the sockets hold before a write stalls differs between machines, so the loop
  // publishes until the client is dropped, with 200,000 ticks as its end.
  for (; published < 400 * kBatch && service.server->stats().droppedClients == 0;
       published += kBatch) {
    ASSERT_FALSE(service.hub.publish(ticksFrom(published, kBatch)));
    // The reader keeps up; what it was sent is read before more is published.
    while (true) {
      json m = reader.await("ticks");
      // The store began empty, so the batch that starts at published = 500 ends with number 1000.
      if (m["ticks"].back()["seq"] == published + kBatch) break;
    }
  }
  // Exactly one drop means the stalled client went and the reader did not. This also fails if the
  // loop ran through all its ticks without a drop.
  ASSERT_TRUE(fix::test::eventually([&] { return service.server->stats().droppedClients == 1; }))
      << "published " << published;
  const ServerStats stats = service.server->stats();
  // The queue may pass its limit by one batch: with 2000 allowed and 500 to a batch, at most 2500.
  EXPECT_LE(stats.maxQueuedTicks, settings.clientQueueLimit + kBatch);
  EXPECT_TRUE(fix::test::eventually([&] { return service.server->stats().streamClients == 1; }));
  // The one that reads is still served.
  ASSERT_FALSE(service.hub.publish(ticksFrom(published, 1)));
  EXPECT_EQ(reader.await("ticks")["ticks"].back()["seq"], published + 1);
}

}  // namespace
}  // namespace ticks
