// A session's status snapshot, as GetDetailedStatus gives it and the status JSON shows it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "records.hpp"

namespace fix {

inline constexpr std::string_view kDisconnected = "DISCONNECTED";
inline constexpr std::string_view kConnecting = "CONNECTING";
inline constexpr std::string_view kConnected = "CONNECTED";
inline constexpr std::string_view kLoggedIn = "LOGGED_IN";

// A session's status snapshot. Carries no credential.
struct SessionInfo {
  std::string ID;
  std::string Name;
  std::string Status;
  int64_t OutSeqNum = 0;
  int64_t InSeqNum = 0;
  WallTime LastHeartbeat{};
  std::string Host;
  int64_t Port = 0;
  std::string SenderCompID;
  std::string TargetCompID;
  std::string TradingAccount;
  // What went wrong last, for every session: the failed connect or logon, or why the latest
  // connection was lost (not a Disconnect asked for); empty until something has.
  std::string LastError;
  // Only for a supervised session: how often it has tried again after a loss or a failed
  // attempt, and what went wrong last (empty until something has).
  struct SupervisionState {
    int64_t Reconnects = 0;
    std::string LastError;
  };
  std::optional<SupervisionState> Supervision;
};

// Keys in the order of the record: id, name, status, outSeqNum, inSeqNum, lastHeartbeat
// (RFC 3339), host, port, senderCompID, targetCompID, tradingAccount; then, for a supervised
// session only, reconnects and lastError (an unsupervised session's LastError is not shown).
void to_json(nlohmann::ordered_json& j, const SessionInfo& info);
// RFC 3339 text of a point in time, in UTC; the zero time is 0001-01-01T00:00:00Z.
std::string formatRFC3339(WallTime t);

}  // namespace fix
