// What a program learns of a connect or logon that did not succeed: the step that failed, the
// error as the log gives it and, where the cause can be guessed, the hint that followed it.
#pragma once

#include <string>
#include <string_view>

namespace fix {

// The step of a connect that failed, in the order they are taken.
enum class ConnectStage {
  kDial,           // the TCP connection to the counterparty (or its name) failed
  kProxy,          // the proxy could not be reached or would not open the tunnel
  kTLS,            // the TLS settings could not be used or the handshake failed
  kLogonRefused,   // the counterparty answered the Logon with a Logout or a Reject
  kNoLogonAnswer,  // no Logon came back: a close, a time-out, a failed write, another message
};

// "dial", "proxy", "TLS", "logon refused", "no logon answer".
constexpr std::string_view toString(ConnectStage stage) {
  switch (stage) {
    case ConnectStage::kDial:
      return "dial";
    case ConnectStage::kProxy:
      return "proxy";
    case ConnectStage::kTLS:
      return "TLS";
    case ConnectStage::kLogonRefused:
      return "logon refused";
    case ConnectStage::kNoLogonAnswer:
      return "no logon answer";
  }
  return "dial";
}

struct ConnectFailure {
  std::string SessionID;
  ConnectStage Stage = ConnectStage::kDial;
  std::string Message;  // as in the session's failure line of the log
  std::string Hint;     // the hint line logged after it; empty when there was none
};

}  // namespace fix
