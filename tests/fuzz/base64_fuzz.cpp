// base64Encode against OpenSSL's encoder and decoder: the same text as a conforming encoder,
// only alphabet characters with padding at the end, and a round trip back to the input.
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "transport/proxy_tunnel.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string encoded = fix::base64Encode(input);

  FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4, input);
  const size_t padding = (3 - size % 3) % 3;
  for (size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '+' || c == '/';
    FUZZ_CHECK(i >= encoded.size() - padding ? c == '=' : alphabet, input);
  }

  std::vector<unsigned char> reference(encoded.size() + 1);
  const int referenceLength = EVP_EncodeBlock(reference.data(), data, static_cast<int>(size));
  FUZZ_CHECK(encoded == std::string(reinterpret_cast<const char*>(reference.data()),
                                    static_cast<size_t>(referenceLength)),
             input);

  std::vector<unsigned char> decoded(encoded.size() / 4 * 3 + 1);
  const int decodedLength =
      EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(encoded.data()),
                      static_cast<int>(encoded.size()));
  // The decoder keeps the zero bytes that the padding stands for; they are cut off here.
  FUZZ_CHECK(decodedLength >= 0 && static_cast<size_t>(decodedLength) == size + padding, input);
  FUZZ_CHECK(std::string(reinterpret_cast<const char*>(decoded.data()), size) == input, input);
  return 0;
}
