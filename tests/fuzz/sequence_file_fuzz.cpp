// The sequence file: loading arbitrary file content, and saving over it. Whatever a crash or a
// stranger left in the file, loading never fails hard, and once a pair is saved the file reads
// back as exactly that pair, also after further saves of shorter or longer numbers.
//
// Input: the file content, followed at the end by the numbers to save (read from the back by
// FuzzedDataProvider).
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_support.hpp"
#include "store/sequence_store.hpp"

namespace {

std::string gDir;

void writeContent(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string describe(const std::string& content, int64_t out, int64_t in) {
  return "content '" + content + "' then save " + std::to_string(out) + ":" + std::to_string(in);
}

void removeDir() {
  std::error_code ec;
  std::filesystem::remove_all(gDir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gDir = fix::fuzz::memoryTempDir("seqfuzz");
  std::atexit(removeDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  const int64_t out1 = fdp.ConsumeIntegral<int64_t>();
  const int64_t in1 = fdp.ConsumeIntegral<int64_t>();
  // Small neighbours of the first pair: the in-place rewrite and the replacement both run.
  const int64_t out2 = out1 / (1 + fdp.ConsumeIntegralInRange<int64_t>(0, 1000));
  const int64_t in2 =
      fdp.ConsumeBool() ? in1 : in1 / 10 + fdp.ConsumeIntegralInRange<int64_t>(-9, 9);
  const std::string content = fdp.ConsumeRemainingBytesAsString();
  const std::string path = gDir + "/S.seqnums";

  writeContent(path, content);
  fix::StoredNumbers loaded{7, 9};
  const fix::LoadOutcome outcome = fix::readSequenceFile(path, loaded);
  FUZZ_CHECK(outcome != fix::LoadOutcome::kMissing, content);
  if (outcome == fix::LoadOutcome::kUnchanged)
    FUZZ_CHECK(loaded.out == 7 && loaded.in == 9, content);

  {
    fix::SequenceFile file(path, fix::localFileSystem());
    for (const std::pair<int64_t, int64_t>& pair :
         {std::pair{out1, in1}, std::pair{out2, in2}, std::pair{out1, in2}}) {
      const int64_t o = pair.first, i = pair.second;
      fix::Error e = file.save([&] { return pair; });
      FUZZ_CHECK(!e, describe(content, o, i) + ": " + e.message());
      fix::StoredNumbers back;
      FUZZ_CHECK(fix::readSequenceFile(path, back) == fix::LoadOutcome::kLoaded,
                 describe(content, o, i));
      FUZZ_CHECK(back.out == o && back.in == i, describe(content, o, i));
    }
  }
  ::unlink(path.c_str());
  return 0;
}
