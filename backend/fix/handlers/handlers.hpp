// The application messages' handlers: each reads one received message and says what follows
// from it, the log lines and the records, without logging, queueing or touching any session
// state itself; the session carries that out.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "fixgw/event_sink.hpp"
#include "fixgw/records.hpp"
#include "wire/message.hpp"

namespace fix {

struct HandlerContext {
  std::string_view sessionID;
  std::string_view sessionName;
  WallTime receivedAt;
};

class HandlerOutput {
 public:
  virtual ~HandlerOutput() = default;
  // Starts a new log line; the handler appends its text (e.g. "[FIX] MarketData from ...", no
  // time prefix, no line feed).
  virtual std::string& line() = 0;
  virtual void record(Record&& r, Delivery d) = 0;
};

using Handler = void (*)(const MessageView& msg, const HandlerContext& ctx, HandlerOutput& out);

// The handler of an application message type (and of Reject 3, BusinessReject j, and the
// catch-all "[FIX] Received message type {} from {}" line for unknown types). nullptr for the
// session-level types the session handles itself: 0 1 2 4 5 A.
Handler findHandler(std::string_view msgType);
// True for the catch-all handler of the types no handler knows.
bool isUnknownTypeHandler(Handler handler);

// The log line for a record that could not be delivered: the queue-full line for
// kTryAndReport ("[FIX] MarketData channel full, dropping quote for {}", "[FIX] Position
// channel full, dropping position for {}", "[FIX] Trade channel full, dropping trade {}",
// "[FIX] Order status channel full, dropping status of order {}", "[FIX] Book channel full,
// dropping book for {}") and
// the shutdown line for kWait ("[FIX] Execution report for order {} not queued: gateway
// shutting down"). Nothing for records that are only ever tried silently.
void describeUndelivered(const Record& r, std::string& line);

}  // namespace fix
