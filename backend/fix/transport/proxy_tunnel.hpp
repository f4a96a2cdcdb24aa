// Tunnels to a FIX endpoint through the session's proxy: SOCKS5 with user name/password first,
// then HTTP CONNECT with Basic authorization on a fresh connection when any SOCKS5 step fails;
// or only one of the two, as the target's proxyType says.
#pragma once

#include <string>
#include <string_view>

#include "fixgw/error.hpp"
#include "fixgw/timings.hpp"
#include "transport/dialer.hpp"
#include "transport/stream.hpp"

namespace fix {

// A plain TCP stream whose far end is the target's FIX endpoint, with no deadline of its own;
// or an error, with every connection it opened closed. An unknown proxyType is refused before
// any connection is opened.
Result<TcpStreamPtr> dialViaHTTPProxy(const DialTarget& target, const Timings& timings);
// The SOCKS5 exchange on a stream already connected to the proxy. The destination goes as an
// IPv4 address, an IPv6 address or a host name for the proxy to resolve (1 to 255 bytes, no
// NUL); values that cannot be sent are refused before the first byte. Leaves the stream open
// on failure for the caller to close.
Error attemptSocks5(TcpStream& stream, const DialTarget& target, const Timings& timings);
// RFC 4648 section 4 Base64 with padding, no line breaks.
std::string base64Encode(std::string_view input);
// A proxy's answer as it may be shown: "<hidden>" stands for each run of bytes that could give
// away the proxy credentials. Those are the value of any Authorization or Proxy-Authorization
// header in it (through the end of its line or of the answer; a "Basic " before it stays),
// every whole Basic token, password and "user:password", and the tail of the answer when it is
// the beginning of one of them, as when the read ended inside it. Everything else is left as it
// is, control bytes too: escaping them is for the caller, afterwards.
std::string hideProxyCredentials(std::string_view response, std::string_view user,
                                 std::string_view password);

}  // namespace fix
