#include <gtest/gtest.h>

#include "framing.hpp"
#include "test_support.hpp"

namespace fix {
namespace {

TEST(Framing, BuiltMessagePassesValidation) {
  std::string msg = buildMessage("FIX.4.4", test::soh("35=0|49=A|56=B|34=1|52=20240101-00:00:00.000|"));
  EXPECT_FALSE(validateMessage(msg)) << validateMessage(msg).message();
}

}  // namespace
}  // namespace fix
