// The handlers on their own: a received message in, the lines and records they produce out.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "handlers/handlers.hpp"
#include "test_support.hpp"

namespace fix::test {

// A framed inbound message from the provider: header, then `fields` ('|' for SOH).
inline std::string inbound(std::string_view msgType, std::string_view fields) {
  return peerMessage("35=" + std::string(msgType) +
                     "|49=ORLEQ|56=ORLEQ2|34=2|52=20240315-14:30:05.000|" + std::string(fields));
}

// What one handler said about one message.
struct Handled {
  std::vector<std::string> lines;
  std::vector<std::pair<Record, Delivery>> records;

  // The records of type T, in order; fails the test when a record of another type is among
  // them or one was not handed over as `delivery`.
  template <typename T>
  std::vector<T> only(Delivery delivery) const {
    std::vector<T> out;
    for (const auto& [r, d] : records) {
      EXPECT_TRUE(std::holds_alternative<T>(r));
      EXPECT_EQ(d, delivery);
      if (const T* t = std::get_if<T>(&r)) out.push_back(*t);
    }
    return out;
  }
};

class Collector final : public HandlerOutput {
 public:
  explicit Collector(Handled& into) : into_(into) {}
  std::string& line() override { return into_.lines.emplace_back(); }
  void record(Record&& r, Delivery d) override { into_.records.emplace_back(std::move(r), d); }

 private:
  Handled& into_;
};

inline constexpr std::string_view kSessionID = "ORLEQ2";
inline constexpr std::string_view kSessionName = "ORLEQ Market Data Feed";
// A receive time no clock would give, so that a record stamped with it shows where its time
// came from.
inline const WallTime kReceivedAt = WallTime(std::chrono::milliseconds(1710513005123));

// Runs the handler of `msgType` on an inbound message with these fields.
inline Handled handle(std::string_view msgType, std::string_view fields) {
  Handled out;
  Handler h = findHandler(msgType);
  EXPECT_NE(h, nullptr) << msgType;
  if (h == nullptr) return out;
  const std::string msg = inbound(msgType, fields);
  Collector collector(out);
  h(MessageView(msg), HandlerContext{kSessionID, kSessionName, kReceivedAt}, collector);
  return out;
}

}  // namespace fix::test
