// The journal of sent messages read back from whatever a crash or a stranger left in it: the
// read-back never fails hard, every message it holds is a whole FIX message carrying its own
// number, the highest number is that of the last one held, and a message appended afterwards
// reads back whole, as the newest, also from a fresh read of the file.
//
// Input: the file content.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_support.hpp"
#include "store/journal.hpp"
#include "wire/framing.hpp"

namespace {

std::string gDir;

void removeDir() {
  std::error_code ec;
  std::filesystem::remove_all(gDir, ec);
}

[[noreturn]] void violated(const char* what, const std::string& content) {
  std::fprintf(stderr, "journal_fuzz: %s for content of %zu bytes\n", what, content.size());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gDir = fix::fuzz::memoryTempDir("journalfuzz");
  std::atexit(removeDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  const std::string path = gDir + "/F.msgs";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  fix::MessageJournal journal(path, fix::localFileSystem());
  fix::Result<fix::MessageJournal::ReadBack> back = journal.load();
  if (back.err) violated("a readable file failed to load", content);
  int64_t last = 0;
  journal.forEach([&](int64_t seq, std::string_view, std::string_view msg) {
    if (seq <= last) violated("numbers out of order", content);
    if (fix::validateMessage(msg) || fix::extractTag(msg, "34") != std::to_string(seq))
      violated("a message held that is not whole", content);
    last = seq;
  });
  if (back.value.get().highest != journal.highest()) violated("highest not the last", content);

  const int64_t next = journal.highest() < 1000000 ? journal.highest() + 1 : 1;
  const std::string msg = fix::buildMessage("FIX.4.4",
                                            "35=0\x01"
                                            "49=A\x01"
                                            "56=B\x01"
                                            "34=" +
                                                std::to_string(next) +
                                                "\x01"
                                                "52=20260101-10:00:00.000\x01");
  if (journal.append(next, msg)) violated("an append failed", content);
  if (journal.message(next) != msg) violated("the appended message does not read back", content);
  fix::MessageJournal again(path, fix::localFileSystem());
  if (again.load().err || again.message(next) != msg)
    violated("the appended message is not read back from the file", content);
  return 0;
}
