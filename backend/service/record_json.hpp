// A session's record, or one of its events, as a bus message: the subject it goes to, its
// Nats-Msg-Id (which lets the stream drop a resent copy) and its JSON payload (schema 1).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "fixgw/event_sink.hpp"

namespace fix::service {

inline constexpr int kSchemaVersion = 1;

struct BusMessage {
  std::string subject;
  std::string msgId;
  std::string payload;
  // Market data: conflated or dropped when the bus cannot keep up; everything else spills.
  bool marketData = false;
};

// `<prefix>.<session>.<kind>[.<symbol>]`, Msg-Id `<session>:<inSeq>:<index>`; decimals as
// strings with the shortest text that reads back as the same value, times in integers with
// their unit in the key.
BusMessage encodeRecord(std::string_view prefix, std::string_view session, const Record& record,
                        int64_t inSeq, uint32_t index);

// A session event (logon, logout, connectFailed) on `<prefix>.<session>.event`, Msg-Id
// `<session>:event:<n>`; `n` is unique to the event (its wall time in nanoseconds).
BusMessage encodeEvent(std::string_view prefix, std::string_view session, std::string_view type,
                       std::string_view reason, int64_t n);

// The shortest decimal text that reads back as `v` ("2650.4", "1e-07").
std::string decimalText(double v);

}  // namespace fix::service
