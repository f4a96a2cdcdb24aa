// gzip for HTTP answers: whether a request takes it, and the compressed body.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ticks {

// True when an Accept-Encoding value lists gzip (or *) without q=0.
bool acceptsGzip(std::string_view acceptEncoding);

// The gzip member of `data`; nullopt only when zlib fails (out of memory).
std::optional<std::string> gzipCompress(std::string_view data);

}  // namespace ticks
