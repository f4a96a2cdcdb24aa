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

size_t appendBody(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

struct Response {
  long status = 0;
  std::string body;
  std::string error;  // empty when the exchange succeeded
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
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &r.body);

  CURLcode code = curl_easy_perform(h.get());
  if (code != CURLE_OK) {
    r.error = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
    return r;
  }
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &r.status);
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
