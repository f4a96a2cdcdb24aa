// The journal of sent messages "<ID>.msgs", one line "<seq>|<msg with SOH as ^A, without
// 554>\n" per stored message: the record of what was sent. A message is appended before it is
// written to the wire, the file is read back when the session starts, and resends are read
// from it. In memory it costs one small index entry per message, never the message itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fixgw/error.hpp"
#include "store/file_system.hpp"

namespace fix {

// The journal line of one message.
std::string journalLine(int64_t seqNum, std::string_view msg);

// A journal line's message with its SOH bytes back, when it is a whole FIX message (BodyLength
// and CheckSum right) that carries `seqNum` as its MsgSeqNum; otherwise nothing. The line of a
// message that held a Password or the text "^A" of its own does not come back whole, and is
// not resent.
std::optional<std::string> journaledMessage(int64_t seqNum, std::string_view caretText);

// Not thread-safe: the session reads and appends under its store lock.
class MessageJournal {
 public:
  struct Entry {
    int64_t seqNum;
    uint64_t offset;  // of the line in the file
  };
  // What one message costs in memory.
  static constexpr size_t kIndexEntryBytes = sizeof(Entry);
  // A line longer than this is no message of ours: it is skipped, never held in memory.
  static constexpr size_t kMaxLine = 1 << 20;

  // What the read-back found.
  struct ReadBack {
    bool found = false;     // the file exists
    int64_t highest = 0;    // the highest MsgSeqNum of the current numbering; 0: none
    size_t messages = 0;    // whole messages of the current numbering
    uint64_t cutBytes = 0;  // a partial last line (a write cut short) removed from the end
  };

  // `lookInterval`: how often an append looks whether the name still leads to the open file.
  MessageJournal(std::string path, std::shared_ptr<FileSystem> fs,
                 std::chrono::nanoseconds lookInterval = std::chrono::seconds(1));
  ~MessageJournal();
  MessageJournal(const MessageJournal&) = delete;
  MessageJournal& operator=(const MessageJournal&) = delete;

  // Reads the file and indexes the messages of the current numbering: those from the last
  // Logon that reset the numbers (141=Y) on, the lines before it being history that no
  // resend may repeat as current. A number journaled twice counts in its later line. A line
  // that is not a whole message is passed over. No file is an empty journal, not an error.
  Result<ReadBack> load();
  // Appends the line of `msg` in one write. On an error the file is cut back to where it was,
  // so that it never holds part of a message that was not sent.
  Error append(int64_t seqNum, std::string_view msg);
  // The message journaled under `seqNum` in the current numbering.
  std::optional<std::string> message(int64_t seqNum);
  // The numbers start again (a reset): the lines so far stay in the file, out of the index.
  void startNumberingAgain() { index_.clear(); }
  // Each message of the current numbering in ascending order, read from the file.
  void forEach(const std::function<void(int64_t seqNum, std::string_view msgType,
                                        std::string_view msg)>& visit);
  size_t size() const { return index_.size(); }
  int64_t highest() const { return index_.empty() ? 0 : index_.back().seqNum; }
  const std::string& path() const { return path_; }

 private:
  // Opens the file (creating it when `create`), a regular file of its own or an error.
  Error openLocked(bool create);
  void closeLocked();
  // True when the name no longer leads to the open file: removed, renamed, or replaced by a
  // link, a FIFO or another file.
  bool nameMovedLocked();
  void remember(int64_t seqNum, uint64_t offset);
  // The line at `offset`, without its line feed, or nothing when there is none whole.
  std::optional<std::string_view> lineAt(uint64_t offset);

  std::string path_;
  std::shared_ptr<FileSystem> fs_;
  const std::chrono::nanoseconds lookInterval_;
  std::chrono::steady_clock::time_point lastLook_{};
  int fd_ = -1;
  uint64_t end_ = 0;         // the file's length as this journal wrote it
  bool midLine_ = false;     // the file ends inside a line: the next append ends it first
  std::deque<Entry> index_;  // ascending seqNum
  // A window of the file kept from the last read, so that a resend of many messages in order
  // reads the file in large pieces rather than one system call per message.
  std::string window_;
  uint64_t windowOffset_ = 0;
};

}  // namespace fix
