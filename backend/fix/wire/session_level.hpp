// The session-level message types: Heartbeat, TestRequest, ResendRequest, Reject,
// SequenceReset, Logout and Logon, the session's own exchanges. None is handed to an
// application handler but the Reject, which names a message of ours. None is ever resent: a
// resent Logon makes a counterparty drop the connection, and resent ResendRequests or Logouts
// would be acted on again, so they are answered with gap fills, as every major engine does.
#pragma once

#include <string_view>

namespace fix {

inline constexpr std::string_view kSessionLevelTypes[] = {"0", "1", "2", "3", "4", "5", "A"};

constexpr bool isSessionLevel(std::string_view msgType) {
  for (std::string_view type : kSessionLevelTypes)
    if (type == msgType) return true;
  return false;
}

}  // namespace fix
