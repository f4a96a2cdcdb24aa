// The inbound framing over arbitrary byte streams: the splitter as the reader uses it (the last
// piece is carried to the next read unless it is a complete message), the field lookups, the
// validators and the log form of every message that comes out.
//
// Input: the byte stream, followed at the end by the cut description that FuzzedDataProvider
// reads from the back: one byte with the number of cuts (0 to 15), two bytes per cut, and two
// bytes naming one more tag to look up.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "wire/framing.hpp"

namespace {

using fix::SOH;

constexpr std::string_view kStartMarker = "8=FIX";

struct ReaderRun {
  std::vector<std::string> processed;  // pieces handed to processMessage, in order
  std::string carried;                 // what waits for the next read at the end
};

// The reader's loop over a stream delivered in reads that end at `cuts`: the carried text and
// the new bytes are split together; the last piece is carried unless it is complete.
ReaderRun runReader(std::string_view stream, const std::vector<size_t>& cuts) {
  ReaderRun run;
  std::vector<fix::MessageView> pieces;
  size_t from = 0;
  auto readUpTo = [&](size_t end) {
    std::string buffer = run.carried + std::string(stream.substr(from, end - from));
    from = end;
    run.carried.clear();
    fix::splitMessages(buffer, pieces);
    for (size_t i = 0; i < pieces.size(); ++i) {
      std::string_view piece = pieces[i].text();
      // What the split learnt of a piece changes no verdict, only how soon it comes.
      fix::Error fromSplit = pieces[i].validate();
      FUZZ_CHECK(fromSplit.message() == fix::validateMessage(piece).message(), piece);
      FUZZ_CHECK(pieces[i].complete() == fix::isCompleteMessage(piece), piece);
      const bool last = i + 1 == pieces.size();
      if (!last)
        FUZZ_CHECK(fix::isCompleteMessage(piece) && piece.starts_with(kStartMarker), piece);
      if (last && !fix::isCompleteMessage(piece)) {
        run.carried = piece;
      } else {
        run.processed.emplace_back(piece);
      }
    }
  };
  for (size_t cut : cuts) readUpTo(cut);
  readUpTo(stream.size());
  return run;
}

std::vector<std::string> withStartMarker(const std::vector<std::string>& pieces) {
  std::vector<std::string> out;
  for (const auto& p : pieces)
    if (p.starts_with(kStartMarker)) out.push_back(p);
  return out;
}

void checkLookups(std::string_view msg, std::string_view extraTag) {
  static const std::vector<std::string_view> kTags = {
      "8", "9", "10", "34", "35", "43", "49", "52", "56", "7", "16", "36", "112", "123", "269"};
  auto check = [&](std::string_view tag) {
    std::string_view value = fix::extractTag(msg, tag);
    if (value.empty()) return;
    FUZZ_CHECK(value.data() >= msg.data() && value.data() + value.size() <= msg.data() + msg.size(),
               msg);
    FUZZ_CHECK(value.find(SOH) == std::string_view::npos, msg);
    // The value stands right after "tag=" at the start of a field.
    const size_t at = static_cast<size_t>(value.data() - msg.data());
    FUZZ_CHECK(at >= tag.size() + 1 &&
                   msg.substr(at - tag.size() - 1, tag.size() + 1) == std::string(tag) + "=",
               msg);
    const size_t fieldStart = at - tag.size() - 1;
    FUZZ_CHECK(fieldStart == 0 || msg[fieldStart - 1] == SOH, msg);
    // A complete message ends with SOH, so every field is closed and the field test agrees.
    FUZZ_CHECK(fix::containsTag(msg, tag, value), msg);
  };
  for (std::string_view tag : kTags) check(tag);
  if (!extraTag.empty()) check(extraTag);
}

void checkLogForm(std::string_view msg) {
  std::string shown = fix::formatFIXMessage(msg);
  FUZZ_CHECK(shown.find(SOH) == std::string::npos, msg);
  FUZZ_CHECK(fix::fuzz::isValidUtf8(shown), msg);
  FUZZ_CHECK(std::count(shown.begin(), shown.end(), '|') >= std::count(msg.begin(), msg.end(), SOH),
             msg);
}

// Every message the gateway builds from a body that ends with SOH and has no field 10 of its
// own passes validation.
void checkBuiltMessage(std::string_view body) {
  if (!body.empty() && body.back() != SOH) return;
  if (body.starts_with("10=") || body.find("\x01"
                                           "10=") != std::string_view::npos)
    return;
  std::string built = fix::buildMessage("FIX.4.4", body);
  fix::Error e = fix::validateMessage(built);
  FUZZ_CHECK(!e, built + " -> " + e.message());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fix::fuzz::silenceLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  const uint16_t extraTagNumber = fdp.ConsumeIntegral<uint16_t>();
  const size_t cutCount = fdp.ConsumeIntegralInRange<size_t>(0, 15);
  std::vector<uint16_t> rawCuts;
  for (size_t i = 0; i < cutCount; ++i) rawCuts.push_back(fdp.ConsumeIntegral<uint16_t>());
  const std::string stream = fdp.ConsumeRemainingBytesAsString();

  std::vector<size_t> cuts;
  if (!stream.empty())
    for (uint16_t c : rawCuts) cuts.push_back(c % stream.size());
  std::sort(cuts.begin(), cuts.end());

  const ReaderRun whole = runReader(stream, {});
  const ReaderRun pieces = runReader(stream, cuts);

  // However the stream is cut into reads, the same messages come out. Stray text without a
  // start marker that happens to end with a CheckSum field is processed when a read ends right
  // after it and dropped when a message follows in the same read; it never reaches a handler
  // (its framing and CompIDs are wrong), so only messages from their start marker are compared.
  FUZZ_CHECK(withStartMarker(whole.processed) == withStartMarker(pieces.processed), stream);
  for (const auto& p : pieces.processed) FUZZ_CHECK(fix::isCompleteMessage(p), p);
  if (whole.carried.starts_with(kStartMarker)) FUZZ_CHECK(whole.carried == pieces.carried, stream);

  const std::string extraTag = extraTagNumber % 8 == 0 ? std::to_string(extraTagNumber / 8) : "";
  for (const auto& msg : whole.processed) {
    (void)fix::validateMessage(msg);
    checkLookups(msg, extraTag);
    checkLogForm(msg);
  }
  checkLogForm(stream);
  checkBuiltMessage(stream);
  return 0;
}
