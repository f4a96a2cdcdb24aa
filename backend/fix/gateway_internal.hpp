// How the engine (and its tests) make a gateway from a configuration and an environment of
// their choosing: fake dialers, faulty file systems, a fixed clock, a thread starter that fails.
#pragma once

#include <chrono>
#include <memory>

#include "fixgw/event_handler.hpp"
#include "fixgw/gateway.hpp"
#include "fixgw/session_config.hpp"
#include "fixgw/timings.hpp"
#include "session/environment.hpp"

namespace fix {

class FIXGateway;

// With a handler, the sessions' events and records go to it, and to the queues too when
// `queues` says so.
std::unique_ptr<FIXGateway> makeGateway(
    GatewayConfig config, Timings timings, SessionEnvironment env,
    std::shared_ptr<EventHandler> handler = {}, bool queues = true,
    std::chrono::nanoseconds queueActiveWait = {},
    std::chrono::nanoseconds queueAdaptiveWait = kDefaultQueueAdaptiveWait);

}  // namespace fix
