/*
 * Merges one-sided quotes into a running entry per provider and symbol.
 */
#include "top_of_book.hpp"

namespace ticks {

std::optional<Tick> TopOfBook::apply(const Tick& quote) {
  Tick& top = books_[{quote.lp, quote.symbol}];
  if (quote.bid > 0) {
    top.bid = quote.bid;
    top.bidSize = quote.bidSize;
  }
  if (quote.ask > 0) {
    top.ask = quote.ask;
    top.askSize = quote.askSize;
  }
  if (top.bid <= 0 || top.ask <= 0) return std::nullopt;
  Tick out = top;
  out.symbol = quote.symbol;
  out.lp = quote.lp;
  // The time is this quote's, even when the other side's price is older.
  out.timeUs = quote.timeUs;
  return out;
}

}  // namespace ticks
