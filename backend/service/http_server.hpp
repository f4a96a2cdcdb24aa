// The service's small HTTP port: GET /healthz, /readyz and /metrics, one request per
// connection, answered by a handler from the path. Nothing else is served.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "fixgw/error.hpp"

namespace fix::service {

struct HttpAnswer {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

class HttpServer {
 public:
  using Handler = std::function<HttpAnswer(const std::string& path)>;
  explicit HttpServer(Handler handler) : handler_(std::move(handler)) {}
  ~HttpServer() { stop(); }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on "host:port" ("127.0.0.1:9464", "[::1]:0"; port 0 picks a free one).
  Error start(const std::string& address);
  int port() const { return port_; }
  void stop();

 private:
  void serve(std::stop_token stop);
  void answer(int fd);

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

}  // namespace fix::service
