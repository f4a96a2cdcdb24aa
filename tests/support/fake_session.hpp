// A gateway whose sessions dial a FakeDialer: ORLEQ2 logs on over an in-memory FakeStream, with
// no network and no peer process. Tests play the provider by feeding the stream and read what
// the session wrote from it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fake_dialer.hpp"
#include "fake_stream.hpp"
#include "fixgw/gateway.hpp"
#include "gateway_internal.hpp"
#include "test_support.hpp"
#include "wire/framing.hpp"

namespace fix::test {

class FakeSessionGateway {
 public:
  static constexpr const char* kSession = "ORLEQ2";

  // `vars` are configuration variables on top of a store in a temporary directory; `env` may
  // bring its own file system, clock or thread starter (its dialer is replaced by `dialer`).
  explicit FakeSessionGateway(Timings t = fastTimings(),
                              std::map<std::string, std::string> vars = {},
                              SessionEnvironment env = {}) {
    vars.emplace("FIX_STORE_DIR", dir.path());
    env.dialer = dialer;
    gw = makeGateway(loadConfig(mapEnv(std::move(vars))), t, std::move(env));
  }

  FIXGateway& gateway() { return *gw; }
  SessionInfo info() { return gw->GetDetailedStatus().at(kSession); }

  // Connects ORLEQ2 over a new stream, answers its Logon (with the peer's next number) and
  // waits until the session is logged in. The stream's first write is the Logon.
  std::shared_ptr<FakeStream> logOn(std::string_view answerFields = "98=0|108=30|") {
    stream = std::make_shared<FakeStream>();
    stream->feed(fromPeer("A", answerFields));
    dialer->willConnect(stream);
    EXPECT_FALSE(gw->Connect(kSession));
    EXPECT_TRUE(eventually([&] { return info().Status == "LOGGED_IN"; }));
    return stream;
  }

  // A message from the provider to ORLEQ2 with the peer's next number (or `seq` when given).
  std::string fromPeer(std::string_view type, std::string_view fields = "",
                       std::optional<int64_t> seq = {}) {
    const int64_t n = seq ? *seq : ++peerSeq;
    return peerMessage(std::string("35=") + std::string(type) + "|49=ORLEQ|56=ORLEQ2|34=" +
                       std::to_string(n) + "|52=20260101-10:00:00.000|" + std::string(fields));
  }

  // What the session wrote after its Logon, SOH shown as '|'.
  std::vector<std::string> sentAfterLogon() const {
    std::vector<std::string> out;
    const auto all = stream->writes();
    for (size_t i = 1; i < all.size(); ++i) out.push_back(bars(all[i]));
    return out;
  }

  TempDir dir;
  std::shared_ptr<FakeDialer> dialer = std::make_shared<FakeDialer>();
  std::shared_ptr<FakeStream> stream;
  int64_t peerSeq = 0;  // the last MsgSeqNum the peer sent
  std::unique_ptr<FIXGateway> gw;
};

}  // namespace fix::test
