// The status snapshot's JSON form and its time stamps.
#include "fixgw/session_info.hpp"

#include <chrono>
#include <ctime>

#include <fmt/chrono.h>

#include "wire/peer_text.hpp"

namespace fix {

std::string formatRFC3339(WallTime t) {
  if (t == WallTime{}) return "0001-01-01T00:00:00Z";
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  std::string out =
      fmt::format("{:%Y-%m-%dT%H:%M:%S}", fmt::gmtime(static_cast<std::time_t>(secs.count())));
  // The fraction with as many digits as it needs, none when it is whole.
  if (const auto frac = (ns - secs).count(); frac != 0) {
    std::string digits = fmt::format("{:09d}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += "." + digits;
  }
  return out + "Z";
}

void to_json(nlohmann::ordered_json& j, const SessionInfo& info) {
  // Peer texts (a Logout's reason in lastError) and configured ones may hold any bytes; the
  // JSON library refuses invalid UTF-8 when it writes, so every text goes in as valid UTF-8,
  // with control bytes in the log's visible form.
  auto text = [](std::string_view t) { return escapePeerText(t, InvalidUtf8::kReplace); };
  j = nlohmann::ordered_json{
      {"id", text(info.ID)},
      {"name", text(info.Name)},
      {"status", text(info.Status)},
      {"outSeqNum", info.OutSeqNum},
      {"inSeqNum", info.InSeqNum},
      {"lastHeartbeat", formatRFC3339(info.LastHeartbeat)},
      {"host", text(info.Host)},
      {"port", info.Port},
      {"senderCompID", text(info.SenderCompID)},
      {"targetCompID", text(info.TargetCompID)},
      {"tradingAccount", text(info.TradingAccount)},
  };
  if (info.Supervision) {
    j["reconnects"] = info.Supervision->Reconnects;
    j["lastError"] = text(info.Supervision->LastError);
  }
}

}  // namespace fix
