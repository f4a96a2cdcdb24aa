// A gateway wired to a scripted loopback peer that plays the provider, byte by byte.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "fake_session.hpp"
#include "fixgw/gateway.hpp"
#include "gateway_internal.hpp"
#include "test_support.hpp"
#include "wire/framing.hpp"

namespace fix::test {

// Fast timings without heartbeats of the session's own: only the messages a test causes are
// written.
inline Timings quietTimings() {
  Timings t = fastTimings();
  t.heartbeatInterval = std::chrono::hours(1);
  return t;
}

// Waits until the session `id` of `gw` shows `want` as its status: for sessions against a real
// counterparty, whose pace is its own.
inline bool waitStatus(FIXGateway& gw, const std::string& id, std::string_view want,
                       std::chrono::milliseconds limit = 10s) {
  return eventually([&] { return gw.GetDetailedStatus().at(id).Status == want; }, limit);
}

class ScriptedSession : public ::testing::Test {
 protected:
  TempDir dir;
  LogCapture log;
  ScriptedPeer peer;
  std::unique_ptr<FIXGateway> gw;
  std::unique_ptr<PeerConnection> conn;
  int64_t peerSeq = 0;  // last MsgSeqNum the peer sent

  Timings timings() { return quietTimings(); }  // heartbeats only where a test wants them

  // `seams` may replace the file system, the clock or the thread starter; the sessions dial the
  // scripted peer over the network either way.
  void start(std::map<std::string, std::string> env = {}, std::optional<Timings> t = {},
             SessionEnvironment seams = {}) {
    env.emplace("FIX_STORE_DIR", dir.path());
    env.emplace("ORLEQ_HOST", "127.0.0.1");
    env.emplace("ORLEQ_PORT", std::to_string(peer.port()));
    env.emplace("ORLEQ_USE_PROXY", "false");
    gw = makeGateway(loadConfig(mapEnv(env)), t.value_or(timings()), std::move(seams));
  }

  // ORLEQ2's status snapshot: its status and numbers.
  SessionInfo info() { return gw->GetDetailedStatus().at("ORLEQ2"); }
  std::string status() { return info().Status; }
  // Polls the status snapshot until it shows `want` or the limit passes.
  bool waitStatus(std::string_view want, std::chrono::milliseconds limit = 5s) {
    return fix::test::waitStatus(*gw, "ORLEQ2", want, limit);
  }

  // Polls the session's expected inbound number until it is `want` or the limit passes.
  bool waitInSeqNum(int64_t want, std::chrono::milliseconds limit = 5s) {
    return eventually([&] { return info().InSeqNum == want; }, limit);
  }

  // The session's journal of sent messages by number.
  std::map<int64_t, std::string> journal() { return readJournal(dir.file("ORLEQ2.msgs")); }

  // A message from the provider to ORLEQ2 with the next peer number (or `seq` when given).
  std::string fromPeer(std::string_view type, std::string_view fields = "",
                       std::optional<int64_t> seq = {}) {
    int64_t n = seq ? *seq : ++peerSeq;
    return peerMessage(std::string("35=") + std::string(type) + "|49=ORLEQ|56=ORLEQ2|34=" +
                       std::to_string(n) + "|52=20260101-10:00:00.000|" + std::string(fields));
  }

  // Connects ORLEQ2 and returns the Logon the peer received.
  std::string acceptLogon() {
    EXPECT_FALSE(gw->Connect("ORLEQ2"));
    conn = peer.accept();
    EXPECT_NE(conn, nullptr);
    auto logon = conn->readMessage();
    EXPECT_TRUE(logon.has_value());
    return logon.value_or("");
  }

  // Full logon: the peer answers with a Logon; waits until the session is logged in. The
  // Logon read from this connection shows that the session's status is no longer the last
  // connection's.
  std::string logon(std::string_view answerFields = "98=0|108=30|") {
    std::string sent = acceptLogon();
    conn->send(fromPeer("A", answerFields));
    EXPECT_TRUE(waitStatus("LOGGED_IN")) << log.dump();
    return sent;
  }

  // Reads from the peer side until a message of this type arrives.
  std::optional<std::string> expectFromGateway(std::string_view type,
                                               std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = conn->readMessage(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!m) return std::nullopt;
      if (extractTag(*m, "35") == type) return m;
    }
    return std::nullopt;
  }
};

}  // namespace fix::test
