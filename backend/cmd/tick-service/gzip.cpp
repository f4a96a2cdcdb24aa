/*
 * Decides from an Accept-Encoding value whether an answer may be gzipped, and packs a whole body
 * in memory with a single deflate call.
 */
#include "gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <cctype>

namespace ticks {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// For "br, gzip;q=0.5" the item "br" is skipped; "gzip" has the weight "0.5", whose 5 is neither a
// zero nor a dot, so the result is true. An empty value gives false.
bool acceptsGzip(std::string_view acceptEncoding) {
  while (!acceptEncoding.empty()) {
    const size_t comma = acceptEncoding.find(',');
    std::string_view item = acceptEncoding.substr(0, comma);
    acceptEncoding =
        comma == std::string_view::npos ? std::string_view() : acceptEncoding.substr(comma + 1);
    const size_t semi = item.find(';');
    const std::string_view coding = trim(item.substr(0, semi));
    if (!equalsNoCase(coding, "gzip") && coding != "*") continue;
    if (semi == std::string_view::npos) return true;
    std::string_view param = trim(item.substr(semi + 1));
    // A parameter that is not a weight does not refuse the coding.
    if (!param.starts_with("q=") && !param.starts_with("Q=")) return true;
    param.remove_prefix(2);
    // q=0, q=0.0, q=0.000 refuse; any other weight accepts.
    if (param.find_first_not_of("0.") != std::string_view::npos) return true;
  }
  return false;
}

std::optional<std::string> gzipCompress(std::string_view data) {
  z_stream z{};
  // 16 + 15 window bits: a gzip header and trailer rather than zlib's.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    return std::nullopt;
  // The bound is the worst case for this stream's settings, so one deflate() with Z_FINISH has
  // room to end the stream; the text is cut to its real length afterwards.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  // zlib only reads its input; the cast is there for the pointer type.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  // Any other result means that the output is not a whole gzip member, so it is not handed out.
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace ticks
