// processMessage for every message type with arbitrary field values, on a logged-in session
// whose connection is an in-memory stream. One engine (store in a temporary directory) serves
// every input; before each input the session is put back to LOGGED_IN with fresh numbers and a
// fresh store, and after it the queues are drained, so no input inherits a full queue.
//
// Property besides "nothing crashes": when the sent-message store holds only messages the
// gateway built, every byte the gateway writes is a valid frame on this session's CompIDs.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "session/engine.hpp"
#include "wire/framing.hpp"

namespace {

// Writes are kept for the property check; reads are never made by processMessage.
class MemoryStream : public fix::Stream {
 public:
  fix::IoResult read(char*, size_t, fix::Deadline) override {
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
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  std::vector<std::string> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<std::string> writes_;
};

struct Harness {
  std::string dir;
  std::unique_ptr<fix::Engine> engine;
  fix::LPSession* session = nullptr;
};

Harness* gHarness = nullptr;

void tearDown() {
  if (gHarness == nullptr) return;
  gHarness->engine.reset();  // joins the resend tasks of the last inputs
  std::error_code ec;
  std::filesystem::remove_all(gHarness->dir, ec);
  delete gHarness;
  gHarness = nullptr;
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

// A message as the gateway would have stored it, or (when `arbitrary`) any text at all.
std::string storedMessage(FuzzedDataProvider& fdp, int64_t seq, bool arbitrary) {
  if (arbitrary) return fdp.ConsumeRandomLengthString(64);
  static const std::vector<std::string> kSent = {"A", "0", "2", "V", "D", "5"};
  std::string body =
      fix::standardHeader(pick(fdp, kSent), "ORLEQ2", "ORLEQ", seq, "20260101-09:00:00.000");
  // The gateway writes no SOH inside a value (it refuses such symbols and credentials), so a
  // stored text of its own never holds extra fields such as a second CheckSum.
  std::string text = fdp.ConsumeRandomLengthString(16);
  for (char& c : text)
    if (c == fix::SOH) c = '|';
  body += "58=" + text + fix::SOH;
  return fix::buildMessage("FIX.4.4", body);
}

void drainQueues(fix::Engine& e) {
  while (e.execReports.tryTake()) {
  }
  while (e.marketData.tryTake()) {
  }
  while (e.mdRejects.tryTake()) {
  }
  while (e.positions.tryTake()) {
  }
  while (e.trades.tryTake()) {
  }
  while (e.orderStatuses.tryTake()) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fix::fuzz::silenceLogger();
  // Every input saves the sequence file several times.
  const std::string tmpl = fix::fuzz::memoryTempDir("procfuzz");
  gHarness = new Harness{tmpl, nullptr, nullptr};
  fix::Timings t;
  t.writeTimeout = std::chrono::milliseconds(100);
  t.logoutWriteTimeout = std::chrono::milliseconds(100);
  gHarness->engine = std::make_unique<fix::Engine>(
      [dir = tmpl](const std::string& key) -> std::optional<std::string> {
        if (key == "FIX_STORE_DIR") return dir;
        return std::nullopt;
      },
      t);
  gHarness->session = gHarness->engine->find("ORLEQ2");
  std::atexit(tearDown);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  std::error_code ec;
  fix::Engine& engine = *gHarness->engine;
  fix::LPSession& s = *gHarness->session;

  auto stream = std::make_shared<MemoryStream>();
  {
    std::unique_lock lock(engine.mu);
    s.Status = std::string(fix::kLoggedIn);
    s.runtime->conn = stream;
  }
  s.OutSeqNum = fdp.ConsumeIntegralInRange<int64_t>(0, 40);
  s.InSeqNum = fdp.ConsumeIntegralInRange<int64_t>(-2, 40);
  {
    std::unique_lock lock(s.runtime->msgStoreMu);
    s.runtime->msgStore.clear();
  }
  const bool arbitraryStore = fdp.ConsumeIntegralInRange<int>(0, 3) == 0;
  const size_t stored = fdp.ConsumeIntegralInRange<size_t>(0, 4);
  for (size_t i = 0; i < stored; ++i) {
    const int64_t seq = fdp.ConsumeIntegralInRange<int64_t>(0, s.OutSeqNum.load());
    engine.storeMessage(s, seq, storedMessage(fdp, seq, arbitraryStore));
  }

  const size_t count = fdp.ConsumeIntegralInRange<size_t>(1, 4);
  for (size_t i = 0; i < count && fdp.remaining_bytes() > 0; ++i)
    engine.processMessage(s, stream, inboundMessage(fdp));

  drainQueues(engine);
  // The journal only grows; a long run must not fill the disk.
  if (std::filesystem::file_size(s.runtime->journalPath, ec) > (1u << 20)) {
    const int truncated = ::truncate(s.runtime->journalPath.c_str(), 0);
    (void)truncated;
  }

  if (!arbitraryStore) {
    for (const std::string& w : stream->writes()) {
      fix::Error e = fix::validateMessage(w);
      FUZZ_CHECK(!e, w + " : " + e.message());
      FUZZ_CHECK(fix::extractTag(w, "49") == "ORLEQ2" && fix::extractTag(w, "56") == "ORLEQ", w);
    }
  }
  return 0;
}
