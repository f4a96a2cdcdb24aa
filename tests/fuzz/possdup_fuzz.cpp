// The resent copy of a stored message (addPossDupFlag). Two halves:
//  - the whole input as a stored text, however malformed: nothing may crash;
//  - the input read as the parts of a message the gateway would store (header values, own
//    fields with arbitrary values, framed by buildMessage): whenever that message passes
//    validation, its copy passes validation too, keeps its MsgSeqNum and carries 43=Y and the
//    original SendingTime in 122.
//
// The property is not asked of arbitrary texts: the copy follows the framing rules, and on
// frames the gateway never stores those rules disagree with the validator's. Found so far:
// bytes after the CheckSum field are cut off with it; of two fields 10 the validator reads the
// first while the copy recomputes the last; without a field 52 the first text "52=" anywhere
// (inside another value) is what gets replaced.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "session/session.hpp"
#include "wire/framing.hpp"

namespace {

// The SendingTime the copies are stamped with: as long as every SendingTime the gateway writes.
constexpr std::string_view kNow = "20260102-03:04:05.678";

std::string noSoh(std::string text) {
  for (char& c : text)
    if (c == fix::SOH) c = '|';
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fix::fuzz::silenceLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)fix::addPossDupFlag(std::string_view(reinterpret_cast<const char*>(data), size), kNow);

  FuzzedDataProvider fdp(data, size);
  const std::string msgType = noSoh(fdp.ConsumeRandomLengthString(3));
  const std::string sender = noSoh(fdp.ConsumeRandomLengthString(12));
  const std::string target = noSoh(fdp.ConsumeRandomLengthString(12));
  const int64_t seq = fdp.ConsumeIntegral<int64_t>();
  const std::string sendingTime = fix::formatSendingTime(fix::WallTime(
      std::chrono::milliseconds(fdp.ConsumeIntegralInRange<int64_t>(0, 4102444800000))));
  // The header values come before field 52: the copy finds the SendingTime by its text, and a
  // CompID never holds "52=" (SendingTimes are written by the gateway itself).
  if ((msgType + sender + target).find("52=") != std::string::npos) return 0;
  std::string body = fix::standardHeader(msgType, sender, target, seq, sendingTime);
  while (fdp.remaining_bytes() > 0) {
    const int tag = fdp.ConsumeIntegralInRange<int>(1, 9999);
    const std::string value = noSoh(fdp.ConsumeRandomLengthString(40));
    // 8, 9 and 10 are written by buildMessage alone; an own field 10 would be a second
    // CheckSum field, which the validator and the copy read differently (see above).
    if (tag == 8 || tag == 9 || tag == 10) continue;
    body += std::to_string(tag) + "=" + value + fix::SOH;
  }
  const std::string stored = fix::buildMessage("FIX.4.4", body);
  if (fix::validateMessage(stored)) return 0;

  const std::string copy = fix::addPossDupFlag(stored, kNow);
  const std::string shown = stored + "  =>  " + copy;
  fix::Error e = fix::validateMessage(copy);
  FUZZ_CHECK(!e, shown + "  : " + e.message());
  FUZZ_CHECK(fix::extractTag(copy, "34") == fix::extractTag(stored, "34"), shown);
  FUZZ_CHECK(fix::containsTag(copy, "43", "Y"), shown);
  FUZZ_CHECK(fix::containsTag(copy, "122", sendingTime), shown);
  FUZZ_CHECK(fix::extractTag(copy, "52") == kNow, shown);
  FUZZ_CHECK(
      copy.size() == stored.size() + 31 +
                         (fix::extractTag(copy, "9").size() - fix::extractTag(stored, "9").size()),
      shown);
  return 0;
}
