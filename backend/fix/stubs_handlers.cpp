// TEMPORARY: placeholders until the application message handlers land. Delete when implementing.
#include "engine.hpp"
namespace fix {
// Fails on every call, whatever the two arguments hold. The value beside the error is an empty
// string, so callers must test the error first.
Result<std::string> Engine::SubscribeMarketData(const std::string&, const std::string&) {
  return {{}, Error::make("not implemented")};
}
// Like the handlers below, drops the message and leaves the session unchanged; the void return
// gives callers no sign of that.
void Engine::handleMarketDataSnapshot(LPSession&, std::string_view) {}
void Engine::handleMarketDataIncremental(LPSession&, std::string_view) {}
void Engine::handleMarketDataReject(LPSession&, std::string_view) {}
void Engine::handleExecutionReport(LPSession&, std::string_view) {}
void Engine::handleOrderCancelReject(LPSession&, std::string_view) {}
void Engine::handlePositionReport(LPSession&, std::string_view) {}
void Engine::handleRequestForPositionsAck(LPSession&, std::string_view) {}
void Engine::handleTradeCaptureReport(LPSession&, std::string_view) {}
void Engine::handleTradeCaptureReportAck(LPSession&, std::string_view) {}
}  // namespace fix
