// QuickFIX's side of the framing benchmark, behind an interface free of QuickFIX headers (they
// need C++14; the benchmark itself is C++20).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace bench {

class QuickfixParse {
 public:
  // Loads the FIX 4.4 data dictionary at `dictionaryPath`.
  explicit QuickfixParse(const std::string& dictionaryPath);
  ~QuickfixParse();

  // Takes `stream` as QuickFIX's socket connection does: in reads of `readSize` bytes through
  // its Parser; builds each message with the data dictionary, BodyLength and CheckSum checked,
  // reads 35, 34, 49 and 56, and for market data every entry's type, price and size as numbers.
  // Returns the number of messages; `checksum` gathers the values read so that nothing is
  // optimised away. Throws when a message does not parse.
  size_t parseStream(const std::string& stream, size_t readSize, double& checksum);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bench
