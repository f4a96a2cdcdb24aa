// Helpers of the fault tests: what the process holds (resident memory, threads), a logon in
// which the peer shapes its socket first, and the session holder that the restart test runs as
// a child process.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "../session/session_fixture.hpp"

namespace fix::test {

// Resident memory of this process in KiB (VmRSS), 0 when unknown.
inline int64_t residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  return 0;
}

inline size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class FaultSession : public ScriptedSession {
 protected:
  // Logs on like logon(), but with the peer's receive buffer pinned small before anything is
  // sent, so that what the gateway writes backs up in the socket instead of the peer's memory.
  void logonWithSmallPeerBuffer() {
    ASSERT_FALSE(gw->Connect("ORLEQ2"));
    conn = peer.accept();
    ASSERT_NE(conn, nullptr);
    int size = 4096;
    ::setsockopt(conn->fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ASSERT_TRUE(conn->readMessage());
    conn->send(fromPeer("A", "98=0|108=30|"));
    ASSERT_TRUE(log.waitFor("[FIX] Logged in to ORLEQ Market Data Feed")) << log.dump();
  }
};

// The environment variable that turns this test program into the session holder of the restart
// test (see session_holder.cpp).
inline constexpr const char* kHolderRoleVariable = "GW_FAULTS_HOLDER";

}  // namespace fix::test
