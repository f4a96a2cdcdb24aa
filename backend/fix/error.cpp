/*
 * Turns an ErrorCode into a fixed lower-case word; a value outside the listed cases gives
 * "unknown", and the returned views point to literals, so they stay valid.
 */
#include "fixgw/error.hpp"

namespace fix {

std::string_view toString(ErrorCode code) {
  switch (code) {
    case ErrorCode::kNone:
      return "none";
    case ErrorCode::kTimeout:
      return "timeout";
    case ErrorCode::kClosed:
      return "closed";
    case ErrorCode::kRefused:
      return "refused";
    case ErrorCode::kProtocol:
      return "protocol";
    case ErrorCode::kConfiguration:
      return "configuration";
    case ErrorCode::kIO:
      return "io";
    case ErrorCode::kState:
      return "state";
  }
  return "unknown";
}

}  // namespace fix
