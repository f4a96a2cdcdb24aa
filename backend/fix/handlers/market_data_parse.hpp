// The parse half of the market data handlers, apart from their log line and records, so that
// the inbound benchmark times exactly what the handlers run.
#pragma once

#include <string_view>

#include "fixgw/records.hpp"
#include "wire/message.hpp"

namespace fix {

// The record of a snapshot (35=W): its Symbol, MDReqID and four numbers (0 where the book has
// none), stamped with `sessionID` and `receivedAt`.
MarketData readSnapshotQuote(const MessageView& msg, std::string_view sessionID,
                             WallTime receivedAt);

// Hands the record of every quote entry of an incremental refresh (35=X) to sink(context, md),
// in message order, each stamped with `sessionID` and `receivedAt`.
using QuoteSink = void (*)(void* context, MarketData&& md);
void readIncrementalQuotes(const MessageView& msg, std::string_view sessionID, WallTime receivedAt,
                           QuoteSink sink, void* context);

}  // namespace fix
