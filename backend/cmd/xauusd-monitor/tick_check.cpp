#include "tick_check.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "log.hpp"

namespace monitor {

namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Response {
  long status = 0;
  std::string body;
  bool bodyTooLarge = false;  // the transfer was stopped at kMaxBodyBytes
  std::string error;          // empty when the exchange succeeded
};

size_t appendBody(char* data, size_t size, size_t count, void* target) {
  auto* r = static_cast<Response*>(target);
  const size_t n = size * count;
  if (n > kMaxBodyBytes - r->body.size()) {
    r->bodyTooLarge = true;
    return 0;  // a short count makes libcurl stop the transfer
  }
  r->body.append(data, n);
  return n;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

Response get(const std::string& url, std::chrono::milliseconds timeLimit) {
  initCurlOnce();
  Response r;
  std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  if (!h) {
    r.error = "cannot create an HTTP client";
    return r;
  }
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeLimit.count()));
  // The check runs beside the gateway's threads: libcurl must not use signals for its
  // time-outs.
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  // The service is on this machine; a proxy from the environment must not be put in between.
  curl_easy_setopt(h.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &r);
  // A declared length past the cap ends the exchange before its body; a body of unknown
  // length is stopped by appendBody before it passes the cap.
  curl_easy_setopt(h.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxBodyBytes));

  CURLcode code = curl_easy_perform(h.get());
  const bool cutOff =
      code == CURLE_FILESIZE_EXCEEDED || (code == CURLE_WRITE_ERROR && r.bodyTooLarge);
  if (code != CURLE_OK && !cutOff) {
    r.error = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
    return r;
  }
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &r.status);
  // Only the body of a 200 answer is used: any other answer is told by its status alone,
  // however long the body that came with it.
  if (cutOff && r.status == 200)
    r.error = fmt::format("response body larger than {} bytes", kMaxBodyBytes);
  return r;
}

}  // namespace

void checkTickFiles(const TickCheckOptions& options) {
  Response r = get(options.baseURL + std::string(kTicksPath), options.timeLimit);
  if (!r.error.empty()) {
    fix::logf("   📁 Cannot check backend API: {}", r.error);
    return;
  }
  if (r.status != 200) {
    fix::logf("   📁 Backend API returned: {}", r.status);
    return;
  }

  for (const std::string& line : describeTicks(r.body)) fix::logLine(line);
}

}  // namespace monitor
