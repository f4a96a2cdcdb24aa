// Subject tokens made from what peers send (session IDs, symbols): a byte that NATS gives a
// meaning in a subject, or that no subject may hold, becomes '_'.
#pragma once

#include <string>
#include <string_view>

namespace fix::service {

// Each of '.', '*', '>', space, tab, DEL and every byte below 0x20 becomes '_'; an empty token
// becomes "_".
std::string subjectToken(std::string_view raw);

}  // namespace fix::service
