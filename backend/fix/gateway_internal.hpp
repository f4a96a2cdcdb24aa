// How the engine (and its tests) make a gateway from a configuration and an environment of
// their choosing: fake dialers, faulty file systems, a fixed clock, a thread starter that fails.
#pragma once

#include <memory>

#include "fixgw/gateway.hpp"
#include "fixgw/session_config.hpp"
#include "session/environment.hpp"

namespace fix {

std::unique_ptr<FIXGateway> makeGateway(GatewayConfig config, Timings timings,
                                        SessionEnvironment env);

}  // namespace fix
