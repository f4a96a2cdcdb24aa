// xauusd-monitor: takes the provider's market data session through connect, logon check and
// an XAUUSD subscription, prints the quotes, and stays connected until the process is
// stopped. No arguments; the gateway reads its configuration from the environment.
#include "monitor.hpp"

int main() {
  // The product's waits, tick service, environment and timings are MonitorOptions' defaults,
  // and its stop token is never requested: this returns only on a fatal exit.
  return monitor::runMonitor(monitor::MonitorOptions{});
}
