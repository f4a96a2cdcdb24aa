// A gateway whose sessions dial a FakeDialer: ORLEQ2 logs on over an in-memory FakeStream, with
// no network and no peer process. Tests play the provider by feeding the stream and read what
// the session wrote from it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fake_dialer.hpp"
#include "fake_stream.hpp"
#include "fixgw/gateway.hpp"
#include "gateway_internal.hpp"
#include "test_support.hpp"
#include "wire/framing.hpp"

namespace fix::test {

// A session's journal of sent messages ("<seq>|<message, SOH as ^A>" lines) by number, SOH
// restored; the last line of a number wins.
inline std::map<int64_t, std::string> readJournal(const std::string& path) {
  std::map<int64_t, std::string> out;
  std::istringstream lines(readFile(path));
  for (std::string line; std::getline(lines, line);) {
    const size_t bar = line.find('|');
    if (bar == std::string::npos) continue;
    std::string msg;
    for (size_t i = bar + 1; i < line.size(); ++i) {
      if (line.compare(i, 2, "^A") == 0) {
        msg.push_back(SOH);
        ++i;
      } else {
        msg.push_back(line[i]);
      }
    }
    out[std::stoll(line.substr(0, bar))] = std::move(msg);
  }
  return out;
}

// An environment whose wall clock and timers are `clock`'s.
inline SessionEnvironment onClock(const std::shared_ptr<ManualClock>& clock,
                                  SessionEnvironment env = {}) {
  env.clock = clock;
  env.timers = clock->timers();
  return env;
}

class FakeSessionGateway {
 public:
  static constexpr const char* kSession = "ORLEQ2";

  // `vars` are configuration variables on top of a store in a temporary directory; `env` may
  // bring its own file system, clock or thread starter (its dialer is replaced by `dialer`).
  // With a `handler`, the records go to its callbacks and to the queues.
  explicit FakeSessionGateway(Timings t = fastTimings(),
                              std::map<std::string, std::string> vars = {},
                              SessionEnvironment env = {},
                              std::shared_ptr<EventHandler> handler = {})
      : timings_(t), vars_(std::move(vars)), env_(std::move(env)), handler_(std::move(handler)) {
    vars_.emplace("FIX_STORE_DIR", dir.path());
    env_.dialer = dialer;
    // A session on a manual clock: its streams wake when the clock moves, as its timers do.
    if (auto manual = std::dynamic_pointer_cast<ManualClock>(env_.clock);
        manual && env_.timers == manual->timers()) {
      dialer->wakeStreamsOn(manual);
      manual_ = manual;
    }
    restart();
  }
  // A test that ends early (a failed assertion) leaves its session's timers to run by
  // themselves: the gateway's end never waits for a clock nobody moves.
  ~FakeSessionGateway() {
    if (manual_) manual_->release();
    gw.reset();
  }
  FakeSessionGateway(const FakeSessionGateway&) = delete;
  FakeSessionGateway& operator=(const FakeSessionGateway&) = delete;

  // The gateway goes away and a new one starts on the same store, reading its files again.
  void restart() {
    gw.reset();
    gw = makeGateway(loadConfig(mapEnv(vars_)), timings_, env_, handler_);
  }
  // A restart on a sequence file holding these numbers (the last sent and the last accepted),
  // whatever an earlier run or a damaged store left.
  void restartWithNumbers(int64_t out, int64_t in) {
    gw.reset();
    writeFile(dir.file(std::string(kSession) + ".seqnums"),
              std::to_string(out) + ":" + std::to_string(in));
    restart();
  }

  FIXGateway& gateway() { return *gw; }
  SessionInfo info() { return gw->GetDetailedStatus().at(kSession); }

  // Connects ORLEQ2 over a new stream, answers its Logon (with the peer's next number, or
  // `seq` when given) and waits until the session is logged in. The stream's first write is the
  // Logon.
  std::shared_ptr<FakeStream> logOn(std::string_view answerFields = "98=0|108=30|",
                                    std::optional<int64_t> seq = {}) {
    stream = std::make_shared<FakeStream>();
    stream->feed(fromPeer("A", answerFields, seq));
    dialer->willConnect(stream);
    EXPECT_FALSE(gw->Connect(kSession));
    // The Logon's answer taken and the next read waiting: the session has handled the answer,
    // and the next bytes fed are read in session.
    EXPECT_TRUE(stream->waitIdle());
    EXPECT_EQ(info().Status, "LOGGED_IN");
    return stream;
  }

  // A message from the provider to ORLEQ2 with the peer's next number (or `seq` when given).
  std::string fromPeer(std::string_view type, std::string_view fields = "",
                       std::optional<int64_t> seq = {}) {
    const int64_t n = seq ? *seq : ++peerSeq;
    return peerMessage(std::string("35=") + std::string(type) + "|49=ORLEQ|56=ORLEQ2|34=" +
                       std::to_string(n) + "|52=20260101-10:00:00.000|" + std::string(fields));
  }

  // The peer answers the session's next Logout on `s` with one of its own, as a counterparty
  // does: a Disconnect (or the gateway's end) that waits for the answer gets it at once.
  void answerLogout(const std::shared_ptr<FakeStream>& s) {
    s->onWrite([raw = s.get(), answer = fromPeer("5")](std::string_view w) {
      if (w.find("\x01"
                 "35=5\x01") != std::string_view::npos)
        raw->feed(answer);
    });
  }

  // What the session wrote after its Logon, SOH shown as '|'.
  std::vector<std::string> sentAfterLogon() const {
    std::vector<std::string> out;
    const auto all = stream->writes();
    for (size_t i = 1; i < all.size(); ++i) out.push_back(bars(all[i]));
    return out;
  }

  // Returns once the session has processed everything fed to its stream so far.
  bool settle() { return stream->waitIdle(); }

  // The session's journal of sent messages by number.
  std::map<int64_t, std::string> journal() const {
    return readJournal(dir.file(std::string(kSession) + ".msgs"));
  }

 private:
  Timings timings_;
  std::map<std::string, std::string> vars_;
  SessionEnvironment env_;
  std::shared_ptr<EventHandler> handler_;
  std::shared_ptr<ManualClock> manual_;

 public:
  TempDir dir;
  std::shared_ptr<FakeDialer> dialer = std::make_shared<FakeDialer>();
  std::shared_ptr<FakeStream> stream;
  int64_t peerSeq = 0;  // the last MsgSeqNum the peer sent
  std::unique_ptr<FIXGateway> gw;
};

}  // namespace fix::test
