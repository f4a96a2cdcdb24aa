// Tunnels to a FIX endpoint through the session's proxy: SOCKS5 with user name/password first,
// then HTTP CONNECT with Basic authorization on a fresh connection when any SOCKS5 step fails.
#pragma once

#include <string>
#include <string_view>

#include "error.hpp"
#include "stream.hpp"
#include "timings.hpp"

namespace fix {

struct LPSession;

// A plain TCP stream whose far end is the session's FIX endpoint, with no deadline of its own;
// or an error, with every connection it opened closed.
Result<TcpStreamPtr> dialViaHTTPProxy(const LPSession& session, const Timings& timings);
// The SOCKS5 exchange on a stream already connected to the proxy. Leaves the stream open on
// failure for the caller to close.
Error attemptSocks5(TcpStream& stream, const LPSession& session, const Timings& timings);
// RFC 4648 section 4 Base64 with padding, no line breaks.
std::string base64Encode(std::string_view input);

}  // namespace fix
