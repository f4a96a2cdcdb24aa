// The process-wide logger: local time prefix, exactly one line feed, whole lines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "log.hpp"
#include "test_support.hpp"
#include "text_shape.hpp"
#include "wire/peer_text.hpp"

namespace fix {
namespace {

std::string localPrefix(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

TEST(Logger, PrefixAndOneLineFeed) {
  struct Case {
    std::string message;
    std::string want;  // the line after the prefix
  };
  const std::vector<Case> cases = {
      {"hello", "hello\n"},
      {"hello\n", "hello\n"},  // not doubled
      {"", "\n"},
      {"\nstarts with a line feed", "\nstarts with a line feed\n"},
      {"two\nlines", "two\nlines\n"},
      {"ends with two\n\n", "ends with two\n\n"},
      {"[FIX] 100% {braces}", "[FIX] 100% {braces}\n"},
      // The engine's lines carry peer text: a control byte in them can never start a line.
      {"[FIX] Received Reject from ORLEQ: Text=x\r\n2026/12/16 10:00:00 [FIX] Logged in",
       "[FIX] Received Reject from ORLEQ: Text=x\\r\\n2026/12/16 10:00:00 [FIX] Logged in\n"},
      {"[FIX] tab\tbell\x07 end\n", "[FIX] tab\\tbell\\x07 end\\n\n"},
      {"[FIX] Proxy response: HTTP/1.1 200 OK\r\n\r\n",
       "[FIX] Proxy response: HTTP/1.1 200 OK\\r\\n\\r\\n\n"},
  };
  for (const auto& c : cases) {
    test::LogCapture capture;
    std::time_t before = std::time(nullptr);
    logLine(c.message);
    std::time_t after = std::time(nullptr);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u) << c.message;
    const std::string& line = lines[0];
    ASSERT_GE(line.size(), 20u);
    std::string prefix = line.substr(0, 20);
    EXPECT_TRUE(test::hasShape(prefix, test::kLogPrefixShape)) << line;
    // Local time, taken when the line was written.
    EXPECT_LE(localPrefix(before), prefix);
    EXPECT_LE(prefix, localPrefix(after));
    EXPECT_EQ(line.substr(20), c.want);
  }
}

// Peer text in a log line or an error: control bytes, in or past the sixteen-byte steps of the
// search, shown escaped; valid UTF-8 kept; other bytes above 0x7F escaped, or, where only valid
// UTF-8 may go (the status JSON), each replaced by U+FFFD.
TEST(PeerText, EscapesWhatCouldBreakALine) {
  struct Case {
    std::string text;
    std::string shown;
    std::string replaced;  // as `shown` when empty
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"plain text", "plain text", ""},
      {"HTTP/1.1 407 Denied\r\n\r\n", "HTTP/1.1 407 Denied\\r\\n\\r\\n", ""},
      {std::string("\x05\xFF", 2), "\\x05\\xFF", "\\x05" + fffd},
      {std::string("a\0b", 3), "a\\x00b", ""},
      {"0123456789abcdef0123456789abcd\x7F", "0123456789abcdef0123456789abcd\\x7F", ""},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC", ""},
      {"cut \xE2\x82", "cut \\xE2\\x82", "cut " + fffd + fffd},
      {"\x01soh", "\\x01soh", ""},
      {"\x1B[31mred\x07", "\\x1B[31mred\\x07", ""},
      {"overlong \xC0\xAF, surrogate \xED\xA0\x80, \xF0\x9F\x98\x80",
       "overlong \\xC0\\xAF, surrogate \\xED\\xA0\\x80, \xF0\x9F\x98\x80",
       "overlong " + fffd + fffd + ", surrogate " + fffd + fffd + fffd + ", \xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    const std::string replaced = c.replaced.empty() ? c.shown : c.replaced;
    EXPECT_EQ(escapePeerText(c.text, InvalidUtf8::kReplace), replaced) << c.text;
    // Once is enough: the result is left as it is.
    EXPECT_EQ(escapePeerText(replaced, InvalidUtf8::kReplace), replaced) << c.text;
    EXPECT_EQ(escapePeerText(c.text), c.shown) << c.text;
    EXPECT_EQ(fmt::format("{}", PeerText{c.text}), c.shown);
    const size_t control = findControlByte(c.text);
    size_t want = std::string_view::npos;
    for (size_t i = 0; i < c.text.size() && want == std::string_view::npos; ++i)
      if (isControlByte(static_cast<unsigned char>(c.text[i]))) want = i;
    EXPECT_EQ(control, want) << c.text;
  }
}

TEST(Logger, FormattedLines) {
  test::LogCapture capture;
  logf("[FIX] Loaded sequence numbers for {}: Out={}, In={}", "ORLEQ2", 5, -7);
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"[FIX] Loaded sequence numbers for ORLEQ2: Out=5, In=-7"});
}

// Many threads log at once, half of them through a batch flushed every few lines (as
// sessions' readers do); every line arrives whole, and each thread's in the order logged.
std::vector<std::string> logFromThreads(int threads, int perThread) {
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([t, perThread] {
      LogBatch batch;
      for (int i = 0; i < perThread; ++i) {
        const std::string filler(static_cast<size_t>(100 + i % 50), 'x');
        if (t % 2 == 0) {
          logf("[FIX] thread {} line {} {}", t, i, filler);
        } else {
          batch.logf("[FIX] thread {} line {} {}", t, i, filler);
          if (i % 7 == 6) batch.flush();
        }
      }
    });
  for (auto& w : workers) w.join();
  std::vector<std::string> expected;
  for (int t = 0; t < threads; ++t)
    for (int i = 0; i < perThread; ++i)
      expected.push_back(fmt::format("[FIX] thread {} line {} {}", t, i,
                                     std::string(static_cast<size_t>(100 + i % 50), 'x')));
  return expected;
}

void expectWholeLines(const std::vector<std::string>& lines,
                      const std::vector<std::string>& expected) {
  ASSERT_EQ(lines.size(), expected.size());
  std::multiset<std::string> got;
  std::map<int, int> lastOfThread;
  for (const auto& line : lines) {
    ASSERT_GE(line.size(), 21u);
    ASSERT_TRUE(test::hasShape(line.substr(0, 20), test::kLogPrefixShape)) << line;
    ASSERT_EQ(line.back(), '\n');
    got.insert(line.substr(20, line.size() - 21));
    int thread = -1, index = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + 20, "[FIX] thread %d line %d", &thread, &index), 2);
    auto [last, first] = lastOfThread.emplace(thread, index);
    if (!first) {
      EXPECT_GT(index, last->second) << "thread " << thread << "'s lines out of order";
      last->second = index;
    }
  }
  EXPECT_EQ(got, std::multiset<std::string>(expected.begin(), expected.end()));
}

TEST(Logger, ConcurrentLinesNeverMixInTheSink) {
  test::LogCapture capture;
  auto expected = logFromThreads(8, 300);
  expectWholeLines(capture.lines(), expected);
}

// Points standard error at a file until restored (at the latest when it goes).
class StderrToFile {
 public:
  explicit StderrToFile(const std::string& path)
      : file_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)),
        saved_(::dup(STDERR_FILENO)) {
    EXPECT_GE(file_, 0);
    EXPECT_GE(saved_, 0);
    ::dup2(file_, STDERR_FILENO);
  }
  ~StderrToFile() { restore(); }
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(file_);
    saved_ = -1;
  }

 private:
  int file_;
  int saved_;
};

TEST(Logger, ConcurrentLinesNeverMixOnStandardError) {
  test::TempDir dir;
  const std::string path = dir.file("stderr.txt");
  std::vector<std::string> expected;
  {
    StderrToFile redirect(path);
    expected = logFromThreads(8, 300);
  }

  std::string text = test::readFile(path);
  std::vector<std::string> lines;
  // Split after each line feed that ends a logged line (messages hold none).
  size_t pos = 0;
  for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
    lines.push_back(text.substr(pos, nl + 1 - pos));
  EXPECT_EQ(pos, text.size());
  expectWholeLines(lines, expected);
}

// Lines logged through a batch wait for its flush, but never behind a line the same thread logs
// without it: standard error shows each thread's lines in the order it logged them. Another
// thread's line does not wait for the batch.
TEST(Logger, BatchKeepsItsLinesUntilFlushAndInOrder) {
  test::TempDir dir;
  const std::string path = dir.file("stderr.txt");
  StderrToFile redirect(path);
  std::vector<size_t> sizes;  // of the file after each step
  {
    LogBatch batch;
    batch.logf("[FIX] kept {}", 1);
    batch.logf("[FIX] kept {}", 2);
    sizes.push_back(test::readFile(path).size());
    std::thread([] { logLine("[FIX] another thread"); }).join();
    sizes.push_back(test::readFile(path).size());
    logLine("[FIX] not kept");
    sizes.push_back(test::readFile(path).size());
    batch.logf("[FIX] kept {}", 3);
    sizes.push_back(test::readFile(path).size());
    batch.flush();
    sizes.push_back(test::readFile(path).size());
    batch.logf("[FIX] kept {}", 4);
  }  // the destructor flushes
  redirect.restore();

  std::vector<std::string> messages;
  const std::string text = test::readFile(path);
  for (size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
    messages.push_back(text.substr(pos + 20, nl - pos - 20));
  EXPECT_EQ(messages,
            (std::vector<std::string>{"[FIX] another thread", "[FIX] kept 1", "[FIX] kept 2",
                                      "[FIX] not kept", "[FIX] kept 3", "[FIX] kept 4"}));
  ASSERT_EQ(sizes.size(), 5u);
  EXPECT_EQ(sizes[0], 0u) << "kept lines are not written before a flush";
  EXPECT_EQ(sizes[1], 20u + std::string_view("[FIX] another thread\n").size())
      << "another thread's line goes out at once, and alone";
  EXPECT_GT(sizes[2], sizes[1]) << "a line without the batch writes the kept ones first";
  EXPECT_EQ(sizes[3], sizes[2]);
  EXPECT_GT(sizes[4], sizes[3]);
}

}  // namespace
}  // namespace fix
