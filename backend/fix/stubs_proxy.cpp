// TEMPORARY: placeholders until proxy_tunnel.cpp lands. Delete this file when implementing.
#include "proxy_tunnel.hpp"
namespace fix {
Result<TcpStreamPtr> dialViaHTTPProxy(const LPSession&, const Timings&) {
  return {nullptr, Error::make("not implemented")};
}
Error attemptSocks5(TcpStream&, const LPSession&, const Timings&) {
  return Error::make("not implemented");
}
std::string base64Encode(std::string_view) {
  return {};
}
}  // namespace fix
