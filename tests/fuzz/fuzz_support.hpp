// Helpers shared by the fuzz targets: a property check that aborts with a readable report (so
// libFuzzer keeps the input as a crash), and a logger sink that swallows the engine's lines.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "log.hpp"

namespace fix::fuzz {

// The input in the form the logs use, with SOH shown as '|' and other control bytes escaped,
// so that a failed property prints something a person can turn into a regression test.
inline std::string printable(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == 0x01) {
      out.push_back('|');
    } else if (c < 0x20 || c >= 0x7f || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

[[noreturn]] inline void fail(const char* property, std::string_view detail) {
  std::fprintf(stderr, "property violated: %s\n  %s\n", property, printable(detail).c_str());
  std::abort();
}

#define FUZZ_CHECK(cond, detail)                     \
  do {                                               \
    if (!(cond)) ::fix::fuzz::fail(#cond, (detail)); \
  } while (false)

// A new directory for a target's files, in memory where the machine has /dev/shm: the
// targets write and rename files on every input. Aborts when none can be made.
inline std::string memoryTempDir(const char* prefix) {
  std::error_code ec;
  const auto base = std::filesystem::is_directory("/dev/shm", ec)
                        ? std::filesystem::path("/dev/shm")
                        : std::filesystem::temp_directory_path();
  std::string tmpl = (base / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// Lines are still formatted (that is part of what is fuzzed) but not written anywhere.
inline void silenceLogger() {
  Logger::instance().setSink([](std::string_view) {});
}

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
inline bool isValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0, n = text.size();
  while (i < n) {
    unsigned char c = p[i];
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace fix::fuzz
