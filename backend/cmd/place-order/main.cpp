// place-order: places one order (or cancels one) on a trading session and reports how it
// ended. The gateway reads its sessions from the environment; the command line says what to
// trade. See usage() in arguments.cpp.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string_view>
#include <vector>

#include "arguments.hpp"
#include "place_order.hpp"

namespace {

std::sig_atomic_t volatile stopSignal = 0;

void onStopSignal(int signal) {
  stopSignal = signal;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const place_order::ParseOutcome parsed = place_order::parseArguments(args);
  switch (parsed.kind) {
    case place_order::ParseOutcome::Kind::Help:
      std::cout << place_order::usage();
      return 0;
    case place_order::ParseOutcome::Kind::Error:
      std::cerr << "place-order: " << parsed.error << "\n\n" << place_order::usage();
      return place_order::kExitNoSession;
    case place_order::ParseOutcome::Kind::Run:
      break;
  }

  // Ctrl+C or a kill ends the wait, and the session still logs out on the way.
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  // The product's waits; the gateway's environment and timings are RunOptions' defaults.
  place_order::RunOptions options;
  options.arguments = parsed.arguments;
  options.logonWait = std::chrono::seconds(10);
  options.positionWait = std::chrono::seconds(5);
  options.positionSettle = std::chrono::milliseconds(300);
  options.interrupted = [] { return stopSignal != 0; };
  return place_order::runPlaceOrder(options, std::cout);
}
