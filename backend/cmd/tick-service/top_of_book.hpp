// The latest bid and ask of each provider's symbol, from quotes that may carry one side only
// (an incremental refresh changes one entry): each quote updates the sides it has, and a tick
// comes out once both sides are known.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "tick.hpp"

namespace ticks {

class TopOfBook {
 public:
  // `quote` with a side of price 0 leaves that side as it was. The tick with both sides, or
  // nullopt while one of them has never been quoted.
  std::optional<Tick> apply(const Tick& quote);

 private:
  std::map<std::pair<std::string, std::string>, Tick> books_;  // by (lp, symbol)
};

}  // namespace ticks
