// An engine on a temporary store directory with its log captured, and builders for the
// inbound messages the handlers receive.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "session/engine.hpp"
#include "test_support.hpp"

namespace fix::test {

class HandlerTest : public ::testing::Test {
 protected:
  // A framed inbound message from the provider: header, then `fields` ('|' for SOH).
  static std::string inbound(std::string_view msgType, std::string_view fields) {
    return peerMessage("35=" + std::string(msgType) +
                       "|49=ORLEQ|56=ORLEQ2|34=2|52=20240315-14:30:05.000|" + std::string(fields));
  }

  // Log lines written since the engine was built, without their date prefix.
  std::vector<std::string> logged() const { return log.messages(); }

  TempDir tmp;
  Engine engine{mapEnv({{"FIX_STORE_DIR", tmp.path()}}), fastTimings()};
  LPSession& marketDataSession = *engine.find("ORLEQ2");  // "ORLEQ Market Data Feed"
  LPSession& tradingSession = *engine.find("ORLEQ1");     // "ORLEQ Trading Account"
  // Declared after the engine, so construction lines are not captured.
  LogCapture log;
};

// Asserts `t` lies within [before, after].
inline void expectBetween(WallTime t, WallTime before, WallTime after) {
  EXPECT_LE(before, t);
  EXPECT_LE(t, after);
}

}  // namespace fix::test
