// TEMPORARY: placeholders until the session engine lands.
#include "engine.hpp"
namespace fix {
// Fails for any argument before touching a session, so connectSession is not reached from here.
Error Engine::Connect(const std::string&) {
  return Error::make("not implemented");
}
void Engine::connectSession(LPSession&) {}
Error Engine::sendLogon(LPSession&, const StreamPtr&) {
  return {};
}
// Returns at once without consulting the stop token, so a thread running it ends immediately.
void Engine::readMessages(LPSession&, std::stop_token) {}
void Engine::processMessage(LPSession&, const StreamPtr&, std::string_view) {}
void Engine::heartbeatLoop(LPSession&, std::stop_token) {}
Error Engine::sendHeartbeat(LPSession&, const StreamPtr&, std::string_view) {
  return {};
}
Error Engine::Disconnect(const std::string&) {
  return {};
}
// An empty Error means success: a gap, a duplicate and the expected number all pass alike, and no
// counter moves.
Error Engine::validateAndUpdateInSeq(LPSession&, std::string_view) {
  return {};
}
Error Engine::sendResendRequest(LPSession&, int64_t, int64_t) {
  return {};
}
void Engine::handleResendRequest(LPSession&, std::string_view) {}
Error Engine::sendSequenceReset(LPSession&, const StreamPtr&, int64_t) {
  return {};
}
void Engine::handleSequenceReset(LPSession&, std::string_view) {}
// Copies the view unchanged into an owned string, so the result outlives the buffer behind `m`.
std::string addPossDupFlag(std::string_view m) {
  return std::string(m);
}
}  // namespace fix
