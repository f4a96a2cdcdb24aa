// Full books per symbol, built from market data snapshots (35=W) and incremental refreshes
// (35=X): new, change and delete by level (MDEntryPositionNo 290) or by entry (MDEntryID 278),
// whichever the counterparty uses, and by price where it gives neither. Each side keeps at
// most `depth` levels. Owned by one session's reader; not shared.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fixgw/records.hpp"
#include "wire/message.hpp"

namespace fix {

class OrderBooks {
 public:
  explicit OrderBooks(size_t depth) : depth_(depth) {}

  // Applies a W or X message (anything else is left alone) and appends the books it changed,
  // one per symbol in the order they were first changed, stamped with `sessionID` and `at`.
  void apply(const MessageView& msg, std::string_view sessionID, WallTime at,
             std::vector<Book>& changed);

  struct Level {
    std::string id;  // MDEntryID, when the counterparty gives one
    double price = 0;
    double size = 0;
  };
  struct SideLevels {
    bool bids = true;
    std::vector<Level> levels;  // best first
  };
  struct SymbolBook {
    SideLevels bids{true, {}};
    SideLevels asks{false, {}};
  };

 private:
  SymbolBook& bookOf(std::string_view symbol);

  size_t depth_;
  std::map<std::string, SymbolBook, std::less<>> books_;
};

}  // namespace fix
