// The session's reader on arbitrary inbound messages of every type, with arbitrary field values:
// each input gets a gateway of its own (made with makeGateway on a FakeDialer, its store in a
// temporary directory), whose ORLEQ2 logs on over an in-memory FakeStream from numbers the input
// chooses and sends a few MarketDataRequests; then the input's messages are fed to the reader in
// the chunks the input chooses, and the peer ends its side of the stream. The input is done when
// the session has let the connection go: at the latest when its reader, having read every chunk,
// meets the end of the stream. Nothing is carried from one input to the next.
//
// Property besides "nothing crashes": every byte the gateway writes (resent copies and gap
// fills included) is a valid frame on this session's CompIDs.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_dialer.hpp"
#include "fixgw/gateway.hpp"
#include "fuzz_support.hpp"
#include "gateway_internal.hpp"
#include "wire/framing.hpp"

namespace {

using namespace std::chrono_literals;

std::string gStoreDir;

// The peer's side of the connection: reads return the chunks fed, in order, and then the end of
// the stream once the peer has ended it; writes are all taken and kept. A peer that half-closes
// keeps reading, so that what the session answers to the last messages is still seen.
class PeerStream : public fix::Stream {
 public:
  fix::IoResult read(char* buffer, size_t capacity, fix::Deadline deadline) override {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return closed_ || ended_ || !chunks_.empty(); });
    if (!chunks_.empty()) {
      std::string& front = chunks_.front();
      const size_t n = std::min(capacity, front.size());
      std::memcpy(buffer, front.data(), n);
      front.erase(0, n);
      if (front.empty()) chunks_.pop_front();
      return {n, {}};
    }
    if (closed_) {
      return {0, fix::Error::make(fix::ErrorCode::kClosed, "use of closed network connection")};
    }
    if (ended_) return {0, fix::Error::make(fix::ErrorCode::kClosed, "EOF")};
    return {0, fix::Error::make(fix::ErrorCode::kTimeout, "i/o timeout")};
  }
  fix::IoResult write(std::string_view data, fix::Deadline) override {
    std::lock_guard lock(mu_);
    if (closed_) {
      return {0, fix::Error::make(fix::ErrorCode::kClosed, "use of closed network connection")};
    }
    writes_.emplace_back(data);
    return {data.size(), {}};
  }
  void close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  void feed(std::string chunk) {
    {
      std::lock_guard lock(mu_);
      chunks_.push_back(std::move(chunk));
    }
    cv_.notify_all();
  }
  void end() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  }
  std::vector<std::string> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  bool closed_ = false;
  bool ended_ = false;
  std::vector<std::string> writes_;
};

void tearDown() {
  std::error_code ec;
  std::filesystem::remove_all(gStoreDir, ec);
}

// Every inbound type of the dispatch table, some that are not in it, and the empty type.
const std::vector<std::string> kTypes = {"0", "1", "2", "3", "4",  "5",  "8",  "9",
                                         "W", "X", "Y", "j", "AE", "AO", "AP", "AQ",
                                         "A", "B", "",  "D", "V",  "4 ", "00"};
// Every tag a session-level action or a handler reads.
const std::vector<std::string> kTags = {
    "7",   "16",  "36",  "123", "112", "45",  "58",  "372", "380", "55",  "262", "269",
    "270", "271", "279", "281", "37",  "17",  "150", "54",  "32",  "31",  "11",  "41",
    "39",  "102", "710", "728", "704", "705", "730", "1",   "729", "727", "568", "749",
    "750", "748", "75",  "60",  "43",  "34",  "35",  "52",  "268", "146", "10",  "9"};

std::string pick(FuzzedDataProvider& fdp, const std::vector<std::string>& from) {
  return from[fdp.ConsumeIntegralInRange<size_t>(0, from.size() - 1)];
}

std::string fieldValue(FuzzedDataProvider& fdp) {
  switch (fdp.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return std::to_string(fdp.ConsumeIntegralInRange<int64_t>(-3, 60));
    case 1:
      return fdp.ConsumeBool() ? "Y" : "N";
    default:
      return fdp.ConsumeRandomLengthString(24);
  }
}

std::string inboundMessage(FuzzedDataProvider& fdp) {
  std::string body =
      "35=" + (fdp.ConsumeIntegralInRange<int>(0, 9) == 0 ? fdp.ConsumeRandomLengthString(4)
                                                          : pick(fdp, kTypes));
  body += fix::SOH;
  body += "49=" + std::string(fdp.ConsumeIntegralInRange<int>(0, 15) == 0 ? "X" : "ORLEQ");
  body += fix::SOH;
  body += "56=" + std::string(fdp.ConsumeIntegralInRange<int>(0, 15) == 0 ? "Y" : "ORLEQ2");
  body += fix::SOH;
  if (fdp.ConsumeIntegralInRange<int>(0, 15) != 0) body += "34=" + fieldValue(fdp) + fix::SOH;
  body += "52=20260101-10:00:00.000";
  body += fix::SOH;
  const size_t fields = fdp.ConsumeIntegralInRange<size_t>(0, 12);
  for (size_t i = 0; i < fields; ++i) {
    std::string tag = fdp.ConsumeIntegralInRange<int>(0, 7) == 0
                          ? std::to_string(fdp.ConsumeIntegralInRange<int>(0, 1000))
                          : pick(fdp, kTags);
    body += tag + "=" + fieldValue(fdp) + fix::SOH;
  }
  if (fdp.ConsumeIntegralInRange<int>(0, 7) == 0) return body;  // not framed at all
  return fix::buildMessage("FIX.4.4", body);
}

// A peer's message from its fields, '|' for SOH.
std::string peerMessage(const std::string& withBars) {
  std::string body = withBars;
  for (char& c : body)
    if (c == '|') c = fix::SOH;
  return fix::buildMessage("FIX.4.4", body);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fix::fuzz::silenceLogger();
  // Every input saves the sequence file several times.
  gStoreDir = fix::fuzz::memoryTempDir("procfuzz");
  std::atexit(tearDown);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);

  // The numbers the session starts from, as a sequence file of an earlier run left them.
  const int64_t out = fdp.ConsumeIntegralInRange<int64_t>(0, 40);
  const int64_t in = fdp.ConsumeIntegralInRange<int64_t>(-2, 40);
  std::error_code ec;
  std::filesystem::remove(gStoreDir + "/ORLEQ2.msgs", ec);
  std::ofstream(gStoreDir + "/ORLEQ2.seqnums", std::ios::trunc)
      << std::to_string(out) + ":" + std::to_string(in);

  fix::Timings t;
  t.heartbeatInterval = 1h;  // no heartbeat of its own between the input's messages
  t.readDeadline = 50ms;
  t.logonAnswer = 5s;
  t.writeTimeout = 100ms;
  t.logoutWriteTimeout = 100ms;
  auto dialer = std::make_shared<fix::test::FakeDialer>();
  auto stream = std::make_shared<PeerStream>();
  fix::GatewayConfig config = fix::loadConfig([](const std::string& key) {
    return key == "FIX_STORE_DIR" ? std::optional<std::string>(gStoreDir) : std::nullopt;
  });
  auto gw = fix::makeGateway(std::move(config), t, fix::SessionEnvironment{.dialer = dialer});
  auto status = [&] { return gw->GetDetailedStatus().at("ORLEQ2").Status; };

  const int64_t peerSeq = in + 1;
  stream->feed(peerMessage("35=A|49=ORLEQ|56=ORLEQ2|34=" + std::to_string(peerSeq) +
                           "|52=20260101-10:00:00.000|98=0|108=30|"));
  dialer->willConnect(stream);
  if (gw->Connect("ORLEQ2")) std::abort();
  const auto logonLimit = std::chrono::steady_clock::now() + 10s;
  while (status() != fix::kLoggedIn) {
    if (std::chrono::steady_clock::now() > logonLimit) fix::fuzz::fail("logon", status());
    std::this_thread::sleep_for(1ms);
  }

  // Messages of its own in the store, to be asked for again.
  const size_t requests = fdp.ConsumeIntegralInRange<size_t>(0, 3);
  for (size_t i = 0; i < requests; ++i) {
    std::string symbol = fdp.ConsumeRandomLengthString(8);
    for (char& c : symbol)
      if (c == fix::SOH) c = '|';
    (void)gw->SubscribeMarketData("ORLEQ2", symbol);
  }

  // The input's messages, cut into chunks wherever the input says, then the end marker.
  std::string bytes;
  const size_t count = fdp.ConsumeIntegralInRange<size_t>(1, 4);
  for (size_t i = 0; i < count && fdp.remaining_bytes() > 0; ++i) bytes += inboundMessage(fdp);
  while (!bytes.empty()) {
    const size_t n = fdp.ConsumeIntegralInRange<size_t>(1, bytes.size());
    stream->feed(bytes.substr(0, n));
    bytes.erase(0, n);
  }
  stream->end();

  // The reader reads every chunk before the end of the stream, which ends the session at the
  // latest; a session still logged in long after is a reader that hangs.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (status() == fix::kLoggedIn) {
    if (std::chrono::steady_clock::now() > limit)
      fix::fuzz::fail("the session ends after the end of the stream", status());
    std::this_thread::sleep_for(1ms);
  }
  gw.reset();  // joins every task of the session

  for (const std::string& w : stream->writes()) {
    fix::Error e = fix::validateMessage(w);
    FUZZ_CHECK(!e, w + " : " + e.message());
    FUZZ_CHECK(fix::extractTag(w, "49") == "ORLEQ2" && fix::extractTag(w, "56") == "ORLEQ", w);
  }
  return 0;
}
