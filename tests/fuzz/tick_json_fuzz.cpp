// The tick service's answer body, whatever it holds: never an exception or a crash, and always
// one of the two shapes of console output (no ticks, or the count and the latest tick).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "tick_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> lines = monitor::describeTicks(body);
  FUZZ_CHECK(lines.size() == 1 || lines.size() == 2, body);
  if (lines.size() == 1) {
    FUZZ_CHECK(lines[0] == "   📁 No XAUUSD ticks found in backend storage", body);
  } else {
    FUZZ_CHECK(lines[0].starts_with("   📁 Found ") && lines[1].starts_with("       Latest: Bid="),
               body);
  }
  return 0;
}
