// The page's files built into the program (web_assets.cpp is generated from web/ at build
// time), so that the service serves its page with nothing installed beside it.
#pragma once

#include <span>
#include <string_view>

namespace ticks {

struct WebFile {
  std::string_view path;  // as requested: "/", "/app.js", "/vendor/uplot/uPlot.iife.min.js"
  std::string_view file;  // below web/: "index.html", ...
  std::string_view contentType;
  std::string_view body;
};

std::span<const WebFile> webFiles();

}  // namespace ticks
