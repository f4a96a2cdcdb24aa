// Reading received messages: the split of a byte stream into messages and the checks of a
// message's framing. The view of one message, with the SOH scan and the byte sum everything on
// the inbound path is built on, is public (fixgw/message_view.hpp). Everything works on views
// of the caller's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "fixgw/error.hpp"
#include "fixgw/message_view.hpp"

namespace fix {

// Cuts `data` into messages ("8=FIX" through the SOH after a "10=" field), then possibly one
// unfinished trailing piece. Leading garbage is dropped. `out` is cleared first; its views
// point into `data`.
void splitMessages(std::string_view data, std::vector<MessageView>& out);

// The two checks of MessageView::validate, without their prefixes.
Error validateChecksum(const MessageView& msg);
Error checkBodyLength(const MessageView& msg);
Error validateBodyLength(std::string_view msg);

// A decimal integer: optional leading '+' or '-', then digits only, within int64.
std::optional<int64_t> parseDecimalInt(std::string_view text);

}  // namespace fix
