// What a load source of the end-to-end benchmarks does with its receivers: the stamped
// messages of a latency run, loopback sockets, the receiver's process and its RESULT line.
// Shared by bench_inbound (one receiver of one or a few sessions at a time) and bench_scale
// (one receiver of many sessions).
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench_clock.hpp"
#include "bench_messages.hpp"
#include "wire/framing.hpp"

namespace bench {

// Prints what went wrong, with the program's name, and ends the process.
inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

// The latency run's messages, framed once with a zero stamp; stamp() writes the send time into
// both stamp fields and makes the CheckSum right again, without changing the length.
class StampedMessages {
 public:
  StampedMessages(int64_t count, int entries) {
    messages_.reserve(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
      std::string m = bench::stampedSnapshot(2 + i, 0, static_cast<int>(i), entries);
      Message msg;
      msg.stamp262 = fieldValueAt(m, "262");
      msg.stamp5000 = fieldValueAt(m, bench::kStampTag);
      msg.checksumAt = m.rfind(
                           "\x01"
                           "10=") +
                       4;
      msg.sumWithoutStamps =
          static_cast<unsigned>(fix::calculateChecksum(m.substr(0, msg.checksumAt - 3)));
      msg.text = std::move(m);
      messages_.push_back(std::move(msg));
    }
  }
  size_t size() const { return messages_.size(); }

  std::string_view stamp(size_t i, int64_t nanos) {
    Message& m = messages_[i];
    char digits[bench::kStampDigits];
    unsigned added = 0;
    for (size_t k = bench::kStampDigits; k-- > 0; nanos /= 10) {
      digits[k] = static_cast<char>('0' + nanos % 10);
      added += static_cast<unsigned>(nanos % 10);
    }
    std::memcpy(m.text.data() + m.stamp262, digits, sizeof digits);
    std::memcpy(m.text.data() + m.stamp5000, digits, sizeof digits);
    unsigned sum = (m.sumWithoutStamps + 2 * added) % 256;  // the zero digits added nothing
    m.text[m.checksumAt] = static_cast<char>('0' + sum / 100);
    m.text[m.checksumAt + 1] = static_cast<char>('0' + sum / 10 % 10);
    m.text[m.checksumAt + 2] = static_cast<char>('0' + sum % 10);
    return m.text;
  }

 private:
  struct Message {
    std::string text;
    size_t stamp262 = 0, stamp5000 = 0, checksumAt = 0;
    unsigned sumWithoutStamps = 0;
  };
  static size_t fieldValueAt(const std::string& m, std::string_view tag) {
    std::string key(1, '\x01');
    key.append(tag).push_back('=');
    return m.find(key) + key.size();
  }
  std::vector<Message> messages_;
};

// ----- sockets and processes

inline bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), std::min<size_t>(data.size(), 1 << 18), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

inline bool waitReadable(int fd, int millis) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, millis);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

inline int listenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0)
    fail(std::string("listen: ") + std::strerror(errno));
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output
  std::string pending;

  // The next line of its standard output, or nullopt after `millis` or at its end.
  std::optional<std::string> readLine(int millis) {
    const int64_t deadline = bench::monotonicNanos() + int64_t{millis} * 1'000'000;
    for (;;) {
      size_t nl = pending.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return line;
      }
      int64_t left = (deadline - bench::monotonicNanos()) / 1'000'000;
      if (left <= 0 || !waitReadable(out, static_cast<int>(left))) return std::nullopt;
      char buf[4096];
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending.append(buf, static_cast<size_t>(n));
    }
  }

  // Waits up to `millis` for the process to end, then kills it.
  void reap(int millis) {
    if (pid < 0) return;
    for (int waited = 0; waited < millis; waited += 10) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        break;
      }
      ::usleep(10'000);
    }
    if (pid >= 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    if (out >= 0) ::close(out);
    out = -1;
  }
};

// Starts `argv` with its standard output on a pipe (Child::out) and its standard error to
// `stderrPath`, in `cwd`, on `receiverCpus` when given.
inline Child spawn(const std::vector<std::string>& argv, const std::string& stderrPath,
                   const std::string& cwd, const cpu_set_t* receiverCpus) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) fail("pipe");
  pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    // Every receiver runs at the load source's priority (see main).
    ::setpriority(PRIO_PROCESS, 0, ::getpriority(PRIO_PROCESS, 0));
    if (receiverCpus != nullptr) ::sched_setaffinity(0, sizeof *receiverCpus, receiverCpus);
    ::dup2(pipeFds[1], STDOUT_FILENO);
    int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    if (::chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    _exit(127);
  }
  ::close(pipeFds[1]);
  return Child{pid, pipeFds[0], {}};
}

// Reads the receiver's Logon and answers it; false when none comes.
inline bool answerLogon(int fd) {
  std::string in;
  char buf[4096];
  while (in.find("\x01"
                 "10=") == std::string::npos ||
         in.find('\x01', in.find("\x01"
                                 "10=") +
                             4) == std::string::npos) {
    if (!waitReadable(fd, 30'000)) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
  }
  std::string answer = bench::logonAnswer(fix::extractTag(in, "49"), 1);
  return writeAll(fd, answer);
}

// The key=value items of a "RESULT key=value ..." line; nullopt for any other line.
std::optional<std::map<std::string, int64_t>> resultFields(const std::string& line) {
  if (line.rfind("RESULT ", 0) != 0) return std::nullopt;
  std::map<std::string, int64_t> v;
  size_t at = 7;
  while (at < line.size()) {
    size_t sp = line.find(' ', at);
    if (sp == std::string::npos) sp = line.size();
    std::string item = line.substr(at, sp - at);
    size_t eq = item.find('=');
    if (eq != std::string::npos) v[item.substr(0, eq)] = std::atoll(item.c_str() + eq + 1);
    at = sp + 1;
  }
  return v;
}

// The last 2,000 characters of a file, for an error report.
inline std::string fileTail(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.size() > 2000) text = text.substr(text.size() - 2000);
  return text;
}

}  // namespace bench
