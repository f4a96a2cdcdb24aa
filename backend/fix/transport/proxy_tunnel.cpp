// The proxy tunnel: SOCKS5 (RFC 1928) with user name/password authentication (RFC 1929) on a
// first connection to the proxy, HTTP CONNECT with Basic authorization on a second one when any
// SOCKS5 step fails; or either protocol alone when the target names it. Every message goes out in
// one write and every reply comes back in one read into a zeroed buffer: bytes a read does not
// deliver are judged as zero, and bytes beyond what a read takes stay in the stream for whatever
// runs through the tunnel afterwards.
#include "transport/proxy_tunnel.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "log.hpp"
#include "wire/peer_text.hpp"

namespace fix {

namespace {

constexpr size_t kMaxSocksField = 255;  // RFC 1929 length fields are one byte
constexpr size_t kProxyResponseBuffer = 1024;
constexpr size_t kLoggedResponseBytes = 100;
constexpr std::string_view kHidden = "<hidden>";  // stands for credentials a proxy echoed

// The four bytes of a dotted-decimal IPv4 literal, or of the IPv4 address inside an
// IPv4-mapped IPv6 literal (::ffff:a.b.c.d).
std::optional<std::array<uint8_t, 4>> ipv4Bytes(const std::string& host) {
  std::array<uint8_t, 4> out{};
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    std::memcpy(out.data(), &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(out.data(), v6.s6_addr + 12, 4);
    return out;
  }
  return std::nullopt;
}

// A literal IPv6 address other than an IPv4-mapped one, with or without brackets.
std::optional<std::array<uint8_t, 16>> ipv6Bytes(const std::string& host) {
  std::string literal = host;
  if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']') {
    literal = literal.substr(1, literal.size() - 2);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, literal.c_str(), &v6) != 1 || IN6_IS_ADDR_V4MAPPED(&v6)) {
    return std::nullopt;
  }
  std::array<uint8_t, 16> out{};
  std::memcpy(out.data(), v6.s6_addr, 16);
  return out;
}

constexpr uint8_t kAddressIPv4 = 0x01;
constexpr uint8_t kAddressName = 0x03;
constexpr uint8_t kAddressIPv6 = 0x04;

// How the destination goes into the connect request: an IPv4 literal (an IPv4-mapped IPv6 one
// too) as its four bytes, any other IPv6 literal as its sixteen, and anything else as a name
// for the proxy to resolve.
uint8_t addressType(const std::string& host) {
  if (ipv4Bytes(host)) return kAddressIPv4;
  if (ipv6Bytes(host)) return kAddressIPv6;
  return kAddressName;
}

std::string bytes(std::initializer_list<uint8_t> list) {
  std::string out;
  for (uint8_t b : list) out.push_back(static_cast<char>(b));
  return out;
}

uint8_t at(const std::array<char, 10>& buffer, size_t i) {
  return static_cast<uint8_t>(buffer[i]);
}

bool startsWithIgnoringCase(std::string_view text, std::string_view lowerPrefix) {
  if (text.size() < lowerPrefix.size()) return false;
  for (size_t i = 0; i < lowerPrefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerPrefix[i]) return false;
  }
  return true;
}

// The hints below are fixed sentences with addresses and reply codes in them, never anything
// configured as a credential.

std::string methodSelectionHint(uint8_t version, uint8_t method, size_t bytesRead) {
  if (version != 0x05) {
    return fmt::format(
        "The proxy did not answer the SOCKS5 greeting in SOCKS5 (first byte {}, not 5); it may "
        "speak only HTTP; check the proxy host and port",
        version);
  }
  if (bytesRead < 2) return {};  // the method was never seen: nothing to explain
  switch (method) {
    case 0x00:
      return "SOCKS5 method reply 0x00 means the proxy wants no authentication, but only user "
             "name/password authentication was offered; check that the proxy is set up for user "
             "name/password authentication";
    case 0xFF:
      return "SOCKS5 method reply 0xFF means the proxy accepts none of the offered methods (only "
             "user name/password authentication was offered); check that the proxy allows user "
             "name/password authentication";
    default:
      return fmt::format(
          "SOCKS5 method reply 0x{:02X} is a method that was not offered (only user "
          "name/password authentication was); check the proxy's authentication settings",
          method);
  }
}

// The meanings of the SOCKS5 connect reply codes, and what to look at for each.
std::string connectReplyHint(uint8_t code, const DialTarget& dialTarget) {
  const std::string target = fmt::format("{}:{}", dialTarget.host, dialTarget.port);
  switch (code) {
    case 1:
      return "SOCKS5 connect reply 1 means a general SOCKS server failure; check the proxy's own "
             "log";
    case 2:
      return fmt::format(
          "SOCKS5 connect reply 2 means the connection is not allowed by the proxy's ruleset; "
          "check that the proxy's rules let this user reach {}",
          target);
    case 3:
      return "SOCKS5 connect reply 3 means the network is unreachable; check the FIX host "
             "address and that the proxy has a route to it";
    case 4:
      return fmt::format(
          "SOCKS5 connect reply 4 means the host is unreachable; check the FIX host address and "
          "that the proxy can reach {}",
          dialTarget.host);
    case 5:
      return fmt::format(
          "SOCKS5 connect reply 5 means the destination refused the connection; check that the "
          "FIX endpoint {} is up and accepts connections from the proxy",
          target);
    case 6:
      return fmt::format(
          "SOCKS5 connect reply 6 means the TTL expired on the way to the destination; check "
          "that {} is reachable from the proxy",
          target);
    case 7:
      return "SOCKS5 connect reply 7 means the proxy does not support the CONNECT command; "
             "check that the proxy allows outgoing TCP connections";
    case 8:
      switch (addressType(dialTarget.host)) {
        case kAddressIPv4:
          return "SOCKS5 connect reply 8 means the proxy does not support IPv4 destination "
                 "addresses; check the proxy's settings";
        case kAddressIPv6:
          return "SOCKS5 connect reply 8 means the proxy does not support IPv6 destination "
                 "addresses; check the proxy's settings or give the FIX host as IPv4";
        default:
          return "SOCKS5 connect reply 8 means the proxy does not resolve destination host "
                 "names; check the proxy's settings or give the FIX host as an address";
      }
    default:
      return fmt::format(
          "SOCKS5 connect reply {} is not a known reply code; check the proxy's own log", code);
  }
}

}  // namespace

std::string hideProxyCredentials(std::string_view response, std::string_view user,
                                 std::string_view password) {
  const std::string userPassword = fmt::format("{}:{}", user, password);
  const std::string token = base64Encode(userPassword);
  std::vector<std::string_view> secrets{token};
  // Without a password, "user:" is no secret, and ":" alone would hide every colon.
  if (!password.empty()) {
    secrets.push_back(password);
    secrets.push_back(userPassword);
  }

  const size_t n = response.size();
  std::vector<bool> hidden(n, false);
  auto hide = [&hidden](size_t from, size_t to) {
    std::fill(hidden.begin() + static_cast<ptrdiff_t>(from),
              hidden.begin() + static_cast<ptrdiff_t>(to), true);
  };

  // An echoed Authorization or Proxy-Authorization header, wherever it stands in a line (an
  // HTML page may quote it): its value through the end of the line or of the buffer, whatever
  // the value looks like. Only the scheme we send stays readable.
  constexpr std::string_view kHeader = "authorization";
  constexpr std::string_view kScheme = "basic ";
  for (size_t i = 0; i + kHeader.size() <= n; ++i) {
    if (!startsWithIgnoringCase(response.substr(i), kHeader)) continue;
    size_t j = i + kHeader.size();
    while (j < n && (response[j] == ' ' || response[j] == '\t')) ++j;
    if (j >= n || response[j] != ':') continue;
    ++j;
    while (j < n && (response[j] == ' ' || response[j] == '\t')) ++j;
    if (startsWithIgnoringCase(response.substr(j), kScheme)) j += kScheme.size();
    size_t end = std::min(response.find_first_of("\r\n", j), n);
    hide(j, end);
    i = end;
  }

  for (std::string_view secret : secrets) {
    // Every whole occurrence, overlapping ones included.
    for (size_t at = response.find(secret); at != std::string_view::npos;
         at = response.find(secret, at + 1))
      hide(at, at + secret.size());
    // The read may have ended inside one: the longest tail of the answer that begins the
    // secret goes, however short, since even one character is a character of it.
    for (size_t len = std::min(secret.size() - 1, n); len > 0; --len) {
      if (response.ends_with(secret.substr(0, len))) {
        hide(n - len, n);
        break;
      }
    }
  }

  std::string shown;
  shown.reserve(n);
  for (size_t i = 0; i < n;) {
    if (!hidden[i]) {
      shown.push_back(response[i++]);
      continue;
    }
    shown += kHidden;
    while (i < n && hidden[i]) ++i;
  }
  return shown;
}

std::string base64Encode(std::string_view input) {
  std::string out(4 * ((input.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(input.data()),
                                      static_cast<int>(input.size()));
  out.resize(static_cast<size_t>(written));
  return out;
}

Error attemptSocks5(TcpStream& stream, const DialTarget& target, const Timings& timings) {
  // Values that do not fit the one-byte length fields are refused before anything is sent:
  // cutting them would present credentials other than the configured ones.
  if (target.proxyUsername.size() > kMaxSocksField) {
    return Error::format(ErrorCode::kConfiguration,
                         "socks5 username too long: {} bytes (at most {})",
                         target.proxyUsername.size(), kMaxSocksField);
  }
  if (target.proxyPassword.size() > kMaxSocksField) {
    return Error::format(ErrorCode::kConfiguration,
                         "socks5 password too long: {} bytes (at most {})",
                         target.proxyPassword.size(), kMaxSocksField);
  }
  if (target.port < 0 || target.port > 65535) {
    return Error::format(ErrorCode::kConfiguration, "socks5 destination port out of range: {}",
                         target.port);
  }
  const uint8_t type = addressType(target.host);
  if (type == kAddressName) {
    if (target.host.empty()) {
      return Error::make(ErrorCode::kConfiguration, "socks5 destination host name is empty");
    }
    if (target.host.size() > kMaxSocksField) {
      return Error::format(ErrorCode::kConfiguration,
                           "socks5 destination host name too long: {} bytes (at most {})",
                           target.host.size(), kMaxSocksField);
    }
    // A name with a NUL in it cannot be what was meant, and proxies written in C would read
    // only the part before it.
    if (target.host.find('\0') != std::string::npos) {
      return Error::make(ErrorCode::kConfiguration,
                         "socks5 destination host name contains a NUL byte");
    }
  }

  // One deadline covers the whole exchange.
  const Deadline deadline = deadlineIn(timings.socks5Exchange);
  std::array<char, 10> reply{};

  if (auto w = stream.write(bytes({0x05, 0x01, 0x02}), deadline); w.err) {
    return Error::wrap(w.err, "socks5 greeting failed: {}", w.err);
  }
  reply.fill(0);
  auto selection = stream.read(reply.data(), 2, deadline);
  if (selection.err) {
    return Error::wrap(selection.err, "socks5 auth selection read failed: {}", selection.err);
  }
  if (at(reply, 0) != 0x05 || at(reply, 1) != 0x02) {
    // A proxy that accepts none of the offered methods says no; any other answer is not one
    // this exchange allows.
    const ErrorCode code =
        at(reply, 0) == 0x05 && at(reply, 1) == 0xFF ? ErrorCode::kRefused : ErrorCode::kProtocol;
    return Error::format(code, "socks5 auth method not supported: [{} {}]", at(reply, 0),
                         at(reply, 1))
        .withHint(methodSelectionHint(at(reply, 0), at(reply, 1), selection.bytes));
  }

  std::string auth;
  auth.push_back(0x01);
  auth.push_back(static_cast<char>(target.proxyUsername.size()));
  auth += target.proxyUsername;
  auth.push_back(static_cast<char>(target.proxyPassword.size()));
  auth += target.proxyPassword;
  if (auto w = stream.write(auth, deadline); w.err) {
    return Error::wrap(w.err, "socks5 auth send failed: {}", w.err);
  }
  reply.fill(0);
  if (auto r = stream.read(reply.data(), 2, deadline); r.err) {
    return Error::wrap(r.err, "socks5 auth response failed: {}", r.err);
  }
  if (at(reply, 1) != 0x00) {
    return Error::format(ErrorCode::kRefused, "socks5 auth rejected: status {}", at(reply, 1))
        .withHint(fmt::format(
            "The SOCKS5 proxy refused the user name and password (status {}); check the proxy "
            "user name and password",
            at(reply, 1)));
  }

  std::string connect = bytes({0x05, 0x01, 0x00, type});
  if (type == kAddressIPv4) {
    const auto address = *ipv4Bytes(target.host);
    connect.append(reinterpret_cast<const char*>(address.data()), address.size());
  } else if (type == kAddressIPv6) {
    const auto address = *ipv6Bytes(target.host);
    connect.append(reinterpret_cast<const char*>(address.data()), address.size());
  } else {
    connect.push_back(static_cast<char>(target.host.size()));
    connect += target.host;
  }
  auto port = static_cast<uint16_t>(target.port);
  connect += bytes({static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xFF)});
  if (auto w = stream.write(connect, deadline); w.err) {
    return Error::wrap(w.err, "socks5 connect send failed: {}", w.err);
  }
  reply.fill(0);
  if (auto r = stream.read(reply.data(), reply.size(), deadline); r.err) {
    return Error::wrap(r.err, "socks5 connect response failed: {}", r.err);
  }
  if (at(reply, 1) != 0x00) {
    return Error::format(ErrorCode::kRefused, "socks5 connect rejected: status {}", at(reply, 1))
        .withHint(connectReplyHint(at(reply, 1), target));
  }
  return {};
}

Result<TcpStreamPtr> dialViaHTTPProxy(const DialTarget& target, const Timings& timings) {
  const bool socks5 = target.proxyType == "auto" || target.proxyType == "socks5";
  const bool http = target.proxyType == "auto" || target.proxyType == "http";
  if (!socks5 && !http) {
    return Error::format(ErrorCode::kConfiguration,
                         "unknown proxy type \"{}\" (use auto, socks5 or http)", target.proxyType);
  }
  const std::string proxyAddr = fmt::format("{}:{}", target.proxyHost, target.proxyPort);
  const std::string targetAddr = fmt::format("{}:{}", target.host, target.port);
  logf("[FIX] Connecting to proxy {}", proxyAddr);

  auto first = dialTcp(target.proxyHost, target.proxyPort, timings.connectTimeout);
  if (first.err) return Error::wrap(first.err, "failed to connect to proxy: {}", first.err);

  TcpStreamPtr conn;
  if (!socks5) {
    conn = std::move(first.value).get();
  } else {
    logf("[FIX] Attempting SOCKS5 handshake to tunnel to {}", targetAddr);
    Error socksErr = attemptSocks5(*first.value.get(), target, timings);
    if (!socksErr) {
      logf("[FIX] SOCKS5 tunnel established to {}", targetAddr);
      return first;
    }
    // Told to speak SOCKS5 only, its failure is the answer.
    if (!http) {
      first.value.get()->close();
      return socksErr;
    }
    logf("[FIX] SOCKS5 failed ({}), falling back to HTTP CONNECT", socksErr);
    if (!socksErr.hint().empty()) logf("[FIX] {}", socksErr.hint());
    first.value.get()->close();
    first = Result<TcpStreamPtr>(Error::make(ErrorCode::kClosed, "replaced by a new connection"));

    auto second = dialTcp(target.proxyHost, target.proxyPort, timings.connectTimeout);
    if (second.err) {
      return Error::wrap(second.err, "failed to reconnect to proxy: {}", second.err);
    }
    conn = std::move(second.value).get();
  }
  auto fail = [&conn](Error err) {
    conn->close();
    return Result<TcpStreamPtr>(std::move(err));
  };

  const std::string credentials = base64Encode(target.proxyUsername + ":" + target.proxyPassword);
  const std::string request = fmt::format(
      "CONNECT {} HTTP/1.1\r\nHost: {}\r\nProxy-Authorization: Basic {}\r\n"
      "User-Agent: ZOLT-FIX-Gateway/1.0\r\n\r\n",
      targetAddr, targetAddr, credentials);
  logf("[FIX] Sending HTTP CONNECT request to tunnel to {}", targetAddr);

  if (auto w = conn->write(request, deadlineIn(timings.httpConnectStep)); w.err) {
    return fail(Error::wrap(w.err, "failed to send CONNECT request: {}", w.err));
  }
  std::array<char, kProxyResponseBuffer> buffer{};
  auto r = conn->read(buffer.data(), buffer.size(), deadlineIn(timings.httpConnectStep));
  if (r.err) return fail(Error::wrap(r.err, "failed to read proxy response: {}", r.err));
  // Some proxies' error pages echo the request, Basic credentials included, and the read may
  // end in the middle of them: what is logged or reported of the answer never carries any part
  // of them. The credentials go first and the escaping of the proxy's bytes after, so that no
  // escape can break up a credential before it is looked for. The logged part is cut from the
  // answer with its credentials already hidden, so the cut cannot leave a piece of one behind.
  const std::string_view response(buffer.data(), r.bytes);
  const std::string shown =
      hideProxyCredentials(response, target.proxyUsername, target.proxyPassword);
  logf("[FIX] Proxy response: {}",
       PeerText{std::string_view(shown).substr(0, kLoggedResponseBytes)});

  // Only the status code of "HTTP/1.x 200 ..." is judged; the rest is not parsed.
  if (response.size() < 12 || response.substr(9, 3) != "200") {
    // An HTTP status other than 200 is the proxy saying no; anything else is no HTTP answer.
    const ErrorCode code = response.size() >= 12 && response.starts_with("HTTP/")
                               ? ErrorCode::kRefused
                               : ErrorCode::kProtocol;
    Error err = Error::format(code, "proxy connection failed: {}", PeerText{shown});
    // A SOCKS5 proxy takes the CONNECT text for a greeting it cannot accept and answers in
    // SOCKS5; the useful failure is then the SOCKS5 one logged before.
    if (!response.empty() && response[0] == 0x05) {
      err = std::move(err).withHint(
          socks5 ? fmt::format("The proxy at {} answered the HTTP CONNECT in SOCKS5, so it speaks "
                               "only SOCKS5; check the SOCKS5 failure logged before and the "
                               "proxy user name and password",
                               proxyAddr)
                 : fmt::format("The proxy at {} answered the HTTP CONNECT in SOCKS5, so it speaks "
                               "only SOCKS5; check the proxy type (http was set)",
                               proxyAddr));
    }
    return fail(std::move(err));
  }
  logf("[FIX] HTTP tunnel established through proxy to {}", targetAddr);
  return conn;
}

}  // namespace fix
