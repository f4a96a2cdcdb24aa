// All of the service's Boost.Beast code is in this one file: Beast compiles slowly, and
// nothing else needs to see it.
#include "http_server.hpp"

#include <atomic>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "api_query.hpp"
#include "gzip.hpp"
#include "log.hpp"
#include "web_assets.hpp"

namespace ticks {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

constexpr size_t kHeaderLimit = 8 * 1024;
constexpr size_t kBodyLimit = 16 * 1024;
constexpr size_t kMessageLimit = 4 * 1024;  // one subscribe message from a stream client
// With 1200 ticks waiting, a client gets frames of 500, 500 and 200, with a batch interval before
// each.
constexpr size_t kTicksPerFrame = 500;
constexpr size_t kMaxControls = 64;  // answers and state changes waiting for one client

// JSON text that never throws: peer text that is not UTF-8 is shown with replacements.
std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Beast 1.74 has its own string_view.
std::string_view sv(beast::string_view s) {
  return {s.data(), s.size()};
}

std::string errorBody(std::string_view message) {
  return dump(nlohmann::ordered_json{{"error", message}});
}

// The first value of `key` in the query, still encoded, as a view into `target`. The query is cut
// at '&' and '=' before decoding, so an encoded %26 or %3D inside a value does not split it:
// "/ws?token=a%26b&symbols=X" gives "a%26b" for "token".
std::string_view queryValue(std::string_view target, std::string_view key, bool& found) {
  found = false;
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    // Without an '=' the whole pair is the key, so a bare "token" is found with an empty value.
    if (pair.substr(0, eq) == key) {
      found = true;
      return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    }
  }
  return {};
}

// Cut at commas first and decoded after, so %2C stays inside a symbol. Empty items are left out:
// "A,,B" gives A and B. Whether the symbols are usable is for the caller to check.
std::vector<std::string> splitSymbols(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string s = decodeQueryValue(list.substr(0, comma));
    if (!s.empty()) out.push_back(std::move(s));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return out;
}

}  // namespace

// One thread runs ioc, and the sessions' handlers all run there, so their own state needs no lock.
// Other threads touch the server through hub calls, which are posted to that thread, through the
// atomics, and through the client list under its mutex.
struct HttpServer::Impl {
  ServerSettings settings;
  TickHub& hub;
  // Before the I/O context: sessions that it still holds when it goes count themselves out.
  std::atomic<size_t> connections{0};
  std::atomic<uint64_t> streamClients{0};
  std::atomic<uint64_t> droppedClients{0};
  // The longest queue that a single client has had, not a sum over the clients.
  std::atomic<uint64_t> maxQueuedTicks{0};
  // The stream clients, so that the hub lets go of them when the server ends.
  std::mutex clientsMu;
  // Weak, so that the list does not keep a finished session alive; expired entries are swept out
  // when the next client joins.
  std::vector<std::weak_ptr<TickListener>> clients;
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;

  Impl(const ServerSettings& s, TickHub& h) : settings(s), hub(h) {}

  void accept();
  // Raises the maximum without a lock. A failed exchange loads the current value into `seen`: with
  // 300 to note over 200, if another thread stores 400 first, `seen` becomes 400 and the loop ends
  // with 400 kept.
  void noteQueued(size_t n) {
    uint64_t seen = maxQueuedTicks.load();
    while (n > seen && !maxQueuedTicks.compare_exchange_weak(seen, n)) {
    }
  }
  bool originAllowed(std::string_view origin, std::string_view host) const {
    if (origin.empty()) return true;  // not a browser: Origin is what browsers send
    if (origin == "http://" + std::string(host) || origin == "https://" + std::string(host))
      return true;
    for (const auto& allowed : settings.allowedOrigins)
      if (origin == allowed) return true;
    return false;
  }
  // The page's file for a path, from the configured folder or the built-in copy.
  std::optional<std::pair<std::string, std::string_view>> webFile(std::string_view path) const;
};

namespace {

// One live-stream client. Ticks wait in `pending_` and leave in frames of many, at most one
// frame per batch interval; more than the limit waiting and the client is dropped.
class StreamSession : public TickListener, public std::enable_shared_from_this<StreamSession> {
 public:
  StreamSession(HttpServer::Impl& server, tcp::socket socket, std::vector<std::string> symbols)
      : server_(server),
        ws_(std::move(socket)),
        timer_(ws_.get_executor()),
        symbols_(symbols.begin(), symbols.end()) {
    // Read now and kept for the log: once the socket is closed its remote address can no longer be
    // asked for.
    beast::error_code ec;
    auto ep = ws_.next_layer().socket().remote_endpoint(ec);
    peer_ = ec ? "?" : fmt::format("{}:{}", ep.address().to_string(), ep.port());
  }

  void start(http::request<http::string_body> request) {
    // Beast's suggested server settings limit the handshake and ping an idle peer, so a client
    // that vanished without closing is noticed even when there is nothing to send.
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(kMessageLimit);
    upgradeRequest_ = std::move(request);
    ws_.async_accept(upgradeRequest_, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->finish();
      // Counted only once the handshake is done. counted_ lets finish() take off just what was
      // added, since a failed handshake ends there too.
      ++self->server_.streamClients;
      self->counted_ = true;
      {
        std::lock_guard lock(self->server_.clientsMu);
        std::erase_if(self->server_.clients, [](const auto& w) { return w.expired(); });
        // Listed before the hub learns of the client, so a listener the hub holds can be found
        // here by the server's destructor.
        self->server_.clients.push_back(self);
      }
      // Added before the state is read: a change that the hub announces from now on is posted
      // behind this handler, so the client may see a state twice rather than miss one.
      self->server_.hub.addListener(self);
      self->sendStatus(self->server_.hub.feedState());
      if (!self->symbols_.empty()) self->sendSubscribed();
      self->read();
    });
  }

  // On the publishing thread: only hand over.
  void onTicks(const TickBatch& batch) override {
    // The posted call holds the session, so it still exists when enqueue() runs; if it has
    // finished by then, closed_ makes the call do nothing. Only the batch handle is captured, and
    // the filtering by symbol is left to the I/O thread.
    net::post(ws_.get_executor(), [self = shared_from_this(), batch] { self->enqueue(batch); });
  }
  void onFeedState(const std::string& state) override {
    net::post(ws_.get_executor(), [self = shared_from_this(), state] { self->sendStatus(state); });
  }

 private:
  // One read is always under way while the client is connected, and this is also how a close by
  // the peer is noticed: the read fails and finish() runs.
  void read() {
    ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->finish();
      self->onMessage(beast::buffers_to_string(self->in_.data()));
      // The buffer must be emptied before the next read, which would otherwise append its message
      // to this one.
      self->in_.consume(self->in_.size());
      self->read();
    });
  }

  void onMessage(const std::string& text) {
    // With exceptions off, bad JSON gives a discarded value, which is not an object. The order of
    // the tests below matters: on a const value, operator[] may only be used for a key that is
    // there.
    const nlohmann::json m = nlohmann::json::parse(text, nullptr, false);
    const bool object = m.is_object();
    if (!object || !m.contains("type") || m["type"] != "subscribe" || !m.contains("symbols") ||
        !m["symbols"].is_array()) {
      return sendControl(
          dump({{"type", "error"}, {"error", R"(expected {"type":"subscribe","symbols":[...]})"}}));
    }
    // Symbols are added to those already held, never replaced. They go in one by one, so for ["A",
    // 5] the client is subscribed to A and is answered with the error.
    for (const auto& s : m["symbols"]) {
      if (!s.is_string() || !usableSymbol(s.get<std::string>()))
        return sendControl(dump({{"type", "error"}, {"error", "unusable symbol"}}));
      // A new symbol beyond 64 is left out without an error; the "subscribed" answer lists the set
      // as it really is.
      if (symbols_.size() < 64) symbols_.insert(s.get<std::string>());
    }
    sendSubscribed();
  }

  // The latest sequence number of each symbol goes with the answer: history read after it
  // and the live ticks after it join there.
  void sendSubscribed() {
    nlohmann::ordered_json last = nlohmann::ordered_json::object();
    for (const auto& s : symbols_) last[s] = server_.hub.lastSeq(s);
    sendControl(dump({{"type", "subscribed"}, {"symbols", symbols_}, {"last", last}}));
  }

  void sendStatus(const std::string& state) {
    sendControl(dump({{"type", "status"}, {"feed", state}}));
  }

  // Keeps the ticks of this client's symbols and checks the queue after the whole batch is in.
  // With a limit of 1000, a queue of 1000 is kept and one of 1001 ends the client. The length is
  // noted before that check, so the maximum includes the queue that went over.
  void enqueue(const TickBatch& batch) {
    if (closed_) return;
    size_t added = 0;
    for (const Tick& t : *batch) {
      if (!symbols_.count(t.symbol)) continue;
      pending_.push_back(t);
      ++added;
    }
    if (added == 0) return;
    server_.noteQueued(pending_.size());
    if (pending_.size() > server_.settings.clientQueueLimit) {
      fix::logf("tick-service: dropped stream client {}: {} ticks waiting, it does not read", peer_,
                pending_.size());
      ++server_.droppedClients;
      return finish();
    }
    // During a write no timer is needed: the write's handler arms one if ticks are waiting.
    if (!writing_ && !timerArmed_) armTimer();
  }

  // The first tick after a quiet time waits a full interval, and what arrives meanwhile joins its
  // frame.
  void armTimer() {
    timerArmed_ = true;
    timer_.expires_after(server_.settings.batchInterval);
    // Cancelling in finish() ends this wait with an error. A timer that had already run out may
    // still come without one, and then closed_ stops writeNext().
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      self->timerArmed_ = false;
      if (!ec) self->writeNext();
    });
  }

  // Answers and state changes do not wait for the batch interval. The limit counts those behind
  // the one being written, which has already left the queue.
  void sendControl(std::string text) {
    if (closed_) return;
    // Answers pile up only for a client that asks without reading them.
    if (controls_.size() >= kMaxControls) {
      fix::logf("tick-service: dropped stream client {}: {} answers waiting, it does not read",
                peer_, controls_.size());
      ++server_.droppedClients;
      return finish();
    }
    controls_.push_back(std::move(text));
    writeNext();
  }

  // Starts the next frame unless one is on its way: a websocket stream allows a single async_write
  // at a time. Controls go before ticks, one to a frame. A call during a write may simply return,
  // because the write's handler looks at both queues again.
  void writeNext() {
    if (writing_ || closed_) return;
    if (!controls_.empty()) {
      out_ = std::move(controls_.front());
      controls_.pop_front();
    } else if (!pending_.empty()) {
      nlohmann::ordered_json ticks = nlohmann::ordered_json::array();
      for (size_t i = 0; i < kTicksPerFrame && !pending_.empty(); ++i) {
        ticks.push_back(toJson(pending_.front()));
        pending_.pop_front();
      }
      out_ = dump({{"type", "ticks"}, {"ticks", std::move(ticks)}});
    } else {
      return;
    }
    writing_ = true;
    ws_.text(true);
    // Beast reads from out_ until the handler runs, so the text is kept in a member and not
    // changed while writing_ is true.
    ws_.async_write(net::buffer(out_), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->writing_ = false;
      if (ec) return self->finish();
      // Controls follow at once, ticks only after another interval. If the timer ran out during
      // this write, its writeNext() did nothing, and arming it again here keeps the ticks moving.
      if (!self->controls_.empty())
        self->writeNext();
      else if (!self->pending_.empty() && !self->timerArmed_)
        self->armTimer();
    });
  }

  // Runs once, however many paths lead here: a failed read, a failed write and a full queue can
  // all come for the same client. Without the flag, `connections` would be lowered twice, and
  // being unsigned it would wrap below zero to a huge number that blocks new connections. The
  // object itself goes when the last outstanding handler lets go of it.
  void finish() {
    if (closed_) return;
    closed_ = true;
    pending_.clear();
    controls_.clear();
    server_.hub.removeListener(this);
    timer_.cancel();
    beast::error_code ignored;
    ws_.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
    ws_.next_layer().socket().close(ignored);
    if (counted_) --server_.streamClients;
    --server_.connections;
  }

  HttpServer::Impl& server_;
  websocket::stream<beast::tcp_stream> ws_;
  net::steady_timer timer_;
  std::set<std::string> symbols_;
  std::string peer_;
  beast::flat_buffer in_;
  std::string out_;
  std::deque<std::string> controls_;
  std::deque<Tick> pending_;
  bool writing_ = false;
  bool timerArmed_ = false;
  bool closed_ = false;
  bool counted_ = false;
  http::request<http::string_body> upgradeRequest_;
};

// One HTTP connection: requests one after the other (keep-alive), each read with a time
// limit and a size limit.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(HttpServer::Impl& server, tcp::socket socket)
      : server_(server), stream_(std::move(socket)) {}
  ~HttpSession() {
    // The destructor gives the place back, since no handler holds the session once its connection
    // is over. After an upgrade the stream session does so in finish() instead.
    if (!upgraded_) --server_.connections;
  }

  // A parser serves one message only, so each request gets a new one. The buffer stays, as it may
  // already hold the start of the next request. The timeout covers both the wait for a request and
  // the reading of it.
  void read() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(server_.settings.idleTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->onReadError(ec);
                       self->handle(self->parser_->release());
                     });
  }

 private:
  // A request over a limit is answered and the connection then closed, because the rest of that
  // request is still unread. Any other error, such as a timeout or the peer's close, gets no
  // answer.
  void onReadError(beast::error_code ec) {
    if (ec == http::error::body_limit || ec == http::error::header_limit) {
      // 11 is HTTP/1.1; the failed request is not consulted for its version.
      http::response<http::string_body> r{http::status::payload_too_large, 11};
      r.keep_alive(false);
      return send(std::move(r), "application/json", errorBody("request too large"), false);
    }
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  void handle(http::request<http::string_body> req) {
    // A copy, because `req` is moved into upgrade() while `target` and the view `path` are still
    // in use.
    const std::string target(req.target());
    const std::string_view path = std::string_view(target).substr(0, target.find('?'));
    if (websocket::is_upgrade(req)) return upgrade(std::move(req), target, path);

    http::response<http::string_body> res{http::status::ok, req.version()};
    res.keep_alive(req.keep_alive());
    const bool gzip = acceptsGzip(sv(req[http::field::accept_encoding]));
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      res.result(http::status::method_not_allowed);
      res.set(http::field::allow, "GET, HEAD");
      return send(std::move(res), "application/json", errorBody("only GET and HEAD"), gzip,
                  req.method() == http::verb::head);
    }
    const bool head = req.method() == http::verb::head;
    if (path.starts_with(kTicksPrefix)) return ticks(std::move(res), target, gzip, head);
    if (path == "/healthz") {
      const ServerStats s{server_.streamClients, server_.droppedClients, server_.maxQueuedTicks};
      nlohmann::ordered_json j;
      j["status"] = "ok";
      j["feed"] = server_.hub.feedState();
      j["streamClients"] = s.streamClients;
      j["droppedClients"] = s.droppedClients;
      j["maxQueuedTicks"] = s.maxQueuedTicks;
      res.set(http::field::cache_control, "no-store");
      return send(std::move(res), "application/json", dump(j), gzip, head);
    }
    if (auto file = server_.webFile(path)) {
      return send(std::move(res), file->second, std::move(file->first), gzip, head);
    }
    res.result(http::status::not_found);
    send(std::move(res), "application/json", errorBody("not found"), gzip, head);
  }

  // The query runs right here on the I/O thread, so other connections wait while it lasts. When it
  // fails, the details go to the log and the client gets a fixed text.
  void ticks(http::response<http::string_body> res, const std::string& target, bool gzip,
             bool head) {
    auto request = parseTicksRequest(target);
    if (request.err) {
      res.result(http::status::bad_request);
      return send(std::move(res), "application/json", errorBody(request.err.message()), gzip, head);
    }
    const TicksRequest& asked = request.value.get();
    auto found = server_.hub.query(asked.symbol, asked.range);
    if (found.err) {
      fix::logf("tick-service: {}", found.err.message());
      res.result(http::status::internal_server_error);
      return send(std::move(res), "application/json", errorBody("cannot read the store"), gzip,
                  head);
    }
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const Tick& t : *found.value) array.push_back(toJson(t));
    res.set(http::field::cache_control, "no-store");
    send(std::move(res), "application/json", dump(array), gzip, head);
  }

  // Checks the path, the origin, the token and the symbols in that order, and the first that fails
  // is answered as plain HTTP, after which the connection closes. Only then does the socket change
  // hands.
  void upgrade(http::request<http::string_body> req, const std::string& target,
               std::string_view path) {
    http::response<http::string_body> res{http::status::ok, req.version()};
    res.keep_alive(false);
    if (path != "/ws") {
      res.result(http::status::not_found);
      return send(std::move(res), "application/json", errorBody("not found"), false);
    }
    if (!server_.originAllowed(sv(req[http::field::origin]), sv(req[http::field::host]))) {
      fix::logf("tick-service: refused a stream client from origin {}",
                std::string(req[http::field::origin]));
      res.result(http::status::forbidden);
      return send(std::move(res), "application/json", errorBody("origin not allowed"), false);
    }
    bool found = false;
    const std::string token = decodeQueryValue(queryValue(target, "token", found));
    // An empty token in the settings turns this check off. A missing value and an empty one both
    // arrive as empty text, which does not match a configured token.
    if (!server_.settings.token.empty() && token != server_.settings.token) {
      res.result(http::status::unauthorized);
      return send(std::move(res), "application/json", errorBody("token required"), false);
    }
    std::vector<std::string> symbols = splitSymbols(queryValue(target, "symbols", found));
    for (const auto& s : symbols) {
      if (!usableSymbol(s)) {
        res.result(http::status::bad_request);
        return send(std::move(res), "application/json", errorBody("unusable symbol"), false);
      }
    }
    upgraded_ = true;  // the stream session counts the connection from here on
    // The HTTP time limit ends here; the websocket's own timeouts take over in start().
    stream_.expires_never();
    std::make_shared<StreamSession>(server_, stream_.release_socket(), std::move(symbols))
        ->start(std::move(req));
  }

  // Completes and writes any plain HTTP answer. If compression fails, the body goes out as it is,
  // without the encoding header.
  void send(http::response<http::string_body> res, std::string_view contentType, std::string body,
            bool gzip, bool head = false) {
    res.set(http::field::server, "tick-service");
    res.set(http::field::content_type, beast::string_view(contentType.data(), contentType.size()));
    // Set on uncompressed answers too, so that a cache keeps the two forms apart.
    res.set(http::field::vary, "Accept-Encoding");
    if (gzip) {
      if (auto packed = gzipCompress(body)) {
        body = std::move(*packed);
        res.set(http::field::content_encoding, "gzip");
      }
    }
    // Taken after compression, since it counts the bytes sent. A HEAD answer keeps the length
    // without the body: 2000 bytes packed to 300 are announced as 300.
    res.content_length(body.size());
    if (!head) res.body() = std::move(body);
    // async_write only refers to the response, so the handler shares its ownership until the write
    // is over.
    auto owned = std::make_shared<http::response<http::string_body>>(std::move(res));
    stream_.expires_after(server_.settings.idleTimeout);
    http::async_write(stream_, *owned,
                      [self = shared_from_this(), owned](beast::error_code ec, size_t) {
                        self->afterWrite(ec, owned->keep_alive());
                      });
  }

  void afterWrite(beast::error_code ec, bool keepAlive) {
    if (ec) return;
    if (!keepAlive) {
      beast::error_code ignored;
      // Nothing is started after this, so the session is destroyed when the handler returns, and
      // its socket is closed with it.
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    read();
  }

  HttpServer::Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool upgraded_ = false;
};

}  // namespace

// The request's path is only compared with the entries of the asset table; the name joined to
// webDir comes from the entry. With a folder configured, the file is read anew for each request,
// so a changed page shows on the next load, and a file that cannot be opened becomes a 404 without
// falling back to the built-in copy.
std::optional<std::pair<std::string, std::string_view>> HttpServer::Impl::webFile(
    std::string_view path) const {
  for (const WebFile& f : webFiles()) {
    if (f.path != path) continue;
    if (settings.webDir.empty()) return std::pair{std::string(f.body), f.contentType};
    std::ifstream in(settings.webDir / f.file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream body;
    body << in.rdbuf();
    return std::pair{body.str(), f.contentType};
  }
  return std::nullopt;
}

// Takes one connection and calls itself for the next. Only an aborted wait ends the chain; after
// any other error it goes on accepting.
void HttpServer::Impl::accept() {
  acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (!ec) {
      if (connections >= settings.maxConnections) {
        // Over the limit: closed at once rather than served late.
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        // Counted before the session exists, and given back once, by ~HttpSession or by
        // StreamSession::finish(). With a maximum of 2 and two open, the third is closed until one
        // of them ends.
        ++connections;
        std::make_shared<HttpSession>(*this, std::move(socket))->read();
      }
    }
    accept();
  });
}

// Opens the port on the caller's thread, so that a bad address or a port in use comes back as an
// error rather than from the background. Each step runs only if the ones before it succeeded, so
// `ec` holds the first failure.
fix::Result<std::unique_ptr<HttpServer>> HttpServer::start(const ServerSettings& settings,
                                                           TickHub& hub) {
  auto impl = std::make_unique<Impl>(settings, hub);
  beast::error_code ec;
  const auto address = net::ip::make_address(settings.host, ec);
  if (ec)
    return fix::Error::format(fix::ErrorCode::kConfiguration, "cannot listen on {}: {}",
                              settings.host, ec.message());
  const tcp::endpoint endpoint(address, settings.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec)
    return fix::Error::format(fix::ErrorCode::kIO, "cannot listen on {}:{}: {}", settings.host,
                              settings.port, ec.message());
  // The first accept must be waiting before the thread starts: run() returns at once when the
  // context has no work.
  impl->accept();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->ioc.run(); });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The hub lets go of the clients first, so that it does not post to a context that is going away.
// stop() then lets a running handler finish but starts no more, and after the join no other thread
// uses Impl when its members are destroyed.
HttpServer::~HttpServer() {
  {
    std::lock_guard lock(impl_->clientsMu);
    for (auto& weak : impl_->clients)
      if (auto client = weak.lock()) impl_->hub.removeListener(client.get());
  }
  impl_->ioc.stop();
  impl_->thread.join();
}

// Asked of the socket rather than the settings: with port 0 the system picks one, and this tells
// which.
uint16_t HttpServer::port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

ServerStats HttpServer::stats() const {
  // Three separate reads, each atomic; together they need not show the same moment.
  return {impl_->streamClients, impl_->droppedClients, impl_->maxQueuedTicks};
}

}  // namespace ticks
