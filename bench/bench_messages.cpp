/*
 * Builds FIX 4.4 messages as wire text for the benchmarks and reads single numbers back out of
 * such text. Each message starts as a body holding the standard header, gains its fields in wire
 * order and goes last through fix::buildMessage. Prices and sizes follow from the variant alone,
 * so equal arguments repeat them; the sending time is taken anew per message.
 */
#include "bench_messages.hpp"

#include <fmt/format.h>

#include "wire/framing.hpp"

namespace bench {

namespace {

using fix::SOH;

// Gold around 2345 with two decimals, sizes in ounces; `step` moves a level down (bids) or up
// (offers) the book.
std::string price(int variant, int step, bool bid) {
  // Whole cents keep the decimals exact: variant 33 at step 0 bids 234600, printed 2346.00 thanks
  // to the two-digit padding, and offers 2346.22.
  int cents = 234567 + (variant % 50) + (bid ? -step * 7 : step * 7 + 22);
  return fmt::format("{}.{:02d}", cents / 100, cents % 100);
}

std::string header(std::string_view msgType, int64_t seqNum) {
  return fix::standardHeader(msgType, kProvider, kSession, seqNum, fix::currentSendingTime());
}

void appendField(std::string& out, std::string_view tag, std::string_view value) {
  out.append(tag).push_back('=');
  out.append(value).push_back(SOH);
}

// Writes all bids, then all offers, best level first. The count in 268 must equal the entries that
// follow: 5 levels give 10.
std::string snapshotEntries(int levels, int variant) {
  std::string out;
  appendField(out, "268", std::to_string(2 * levels));
  for (int side = 0; side < 2; ++side) {
    for (int level = 0; level < levels; ++level) {
      appendField(out, "269", side == 0 ? "0" : "1");
      appendField(out, "270", price(variant, level, side == 0));
      appendField(out, "271", std::to_string(100 + 50 * level + variant % 7));
    }
  }
  return out;
}

}  // namespace

std::string inboundMessage(Kind kind, int64_t seqNum, int variant) {
  std::string body;
  switch (kind) {
    case Kind::kSnapshot2:
    case Kind::kSnapshot10:
      body = header("W", seqNum);
      // The gateway's own MDReqID form, echoed back by the provider.
      appendField(body, "262", "MD_XAUUSD_1710513005123456789");
      appendField(body, "55", "XAUUSD");
      body += snapshotEntries(kind == Kind::kSnapshot2 ? 1 : 5, variant);
      break;
    case Kind::kIncremental:
      body = header("X", seqNum);
      appendField(body, "262", "MD_XAUUSD_1710513005123456789");
      appendField(body, "268", "2");
      // A new best bid and a changed best offer.
      appendField(body, "279", "0");
      appendField(body, "269", "0");
      appendField(body, "55", "XAUUSD");
      appendField(body, "270", price(variant, 0, true));
      appendField(body, "271", std::to_string(100 + variant % 7));
      appendField(body, "279", "1");
      appendField(body, "269", "1");
      appendField(body, "55", "XAUUSD");
      appendField(body, "270", price(variant, 0, false));
      appendField(body, "271", std::to_string(150 + variant % 5));
      break;
  }
  return fix::buildMessage("FIX.4.4", body);
}

std::string mixedStream(int count) {
  constexpr Kind kinds[] = {Kind::kSnapshot2, Kind::kSnapshot10, Kind::kIncremental};
  std::string out;
  // The index also serves as variant; 999 messages give 333 of each kind, numbered 1000 to 1998.
  for (int i = 0; i < count; ++i) out += inboundMessage(kinds[i % 3], 1000 + i, i);
  return out;
}

std::string stampedSnapshot(int64_t seqNum, int64_t stamp, int variant, int entries) {
  const std::string stampText = fmt::format("{:0{}d}", stamp, kStampDigits);
  std::string body = header("W", seqNum);
  appendField(body, "262", stampText);
  appendField(body, "55", "XAUUSD");
  appendField(body, kStampTag, stampText);
  // Levels per side: 5 entries round down to 2 levels, so 4 entries; below 2 there is still one
  // bid and one offer.
  body += snapshotEntries(entries < 2 ? 1 : entries / 2, variant);
  return fix::buildMessage("FIX.4.4", body);
}

std::string logonAnswer(std::string_view target, int64_t seqNum) {
  std::string body = fix::standardHeader("A", kProvider, target, seqNum, fix::currentSendingTime());
  // Two literals, because a hex escape would swallow the digits of 108.
  body +=
      "98=0\x01"
      "108=30\x01";
  return fix::buildMessage("FIX.4.4", body);
}

// The leading SOH stops 34 from matching inside 134. Returns -1 when the tag is absent, 0 when no
// digit follows.
int64_t numberField(std::string_view msg, std::string_view tag) {
  std::string key;
  key.reserve(tag.size() + 2);
  key.push_back(SOH);
  key.append(tag).push_back('=');
  size_t at = msg.find(key);
  if (at == std::string_view::npos) return -1;
  int64_t value = 0;
  for (size_t i = at + key.size(); i < msg.size() && msg[i] >= '0' && msg[i] <= '9'; ++i)
    value = value * 10 + (msg[i] - '0');
  return value;
}

}  // namespace bench
