// The handlers behind the dispatch table, one per message type, each defined with its family.
#pragma once

#include <fmt/format.h>

#include <iterator>

#include "handlers/handlers.hpp"

namespace fix::handlers {

void marketDataSnapshot(const MessageView& msg, const HandlerContext& ctx, HandlerOutput& out);
void marketDataIncremental(const MessageView& msg, const HandlerContext& ctx, HandlerOutput& out);
void marketDataReject(const MessageView& msg, const HandlerContext& ctx, HandlerOutput& out);
void executionReport(const MessageView& msg, const HandlerContext& ctx, HandlerOutput& out);
void orderCancelReject(const MessageView& msg, const HandlerContext& ctx, HandlerOutput& out);
void positionReport(const MessageView& msg, const HandlerContext& ctx, HandlerOutput& out);
void requestForPositionsAck(const MessageView& msg, const HandlerContext& ctx, HandlerOutput& out);
void tradeCaptureReport(const MessageView& msg, const HandlerContext& ctx, HandlerOutput& out);
void tradeCaptureReportAck(const MessageView& msg, const HandlerContext& ctx, HandlerOutput& out);

// Appends the formatted text to a new line of `out`.
template <typename... Args>
void addLine(HandlerOutput& out, fmt::format_string<Args...> f, Args&&... args) {
  fmt::format_to(std::back_inserter(out.line()), f, std::forward<Args>(args)...);
}

}  // namespace fix::handlers
