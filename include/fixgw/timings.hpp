// The fixed intervals of the protocol and the transport, gathered in one record so that
// tests can run whole sessions in milliseconds; the defaults are the product's values.
#pragma once

#include <chrono>

namespace fix {

using namespace std::chrono_literals;

struct Timings {
  // Unless the session has its own; announced in the Logon's 108 in whole seconds, rounded up.
  std::chrono::milliseconds heartbeatInterval = 30s;
  std::chrono::milliseconds readDeadline = 60s;  // reader wakes to re-check status
  std::chrono::milliseconds logonAnswer = 10s;
  std::chrono::milliseconds writeTimeout = 5s;
  std::chrono::milliseconds logoutWriteTimeout = 2s;
  // How long a Disconnect waits for the counterparty's answering Logout before it closes.
  std::chrono::milliseconds logoutAnswer = 2s;
  std::chrono::milliseconds connectTimeout = 10s;  // name resolution and connect together
  std::chrono::milliseconds tlsHandshake = 10s;
  std::chrono::milliseconds socks5Exchange = 5s;
  std::chrono::milliseconds httpConnectStep = 10s;
  // How often at most a session looks whether its sequence file has been removed (to create it
  // again), on its reader and on its send path; 0 looks at every read and every send.
  std::chrono::milliseconds removedFileLook = 100ms;
  // How often a supervised session with a trading-day schedule reads the wall clock while it
  // waits for its window to open or close.
  std::chrono::milliseconds scheduleCheck = 1s;
};

}  // namespace fix
