// The inbound gaps still outstanding, "<ID>.gaps" beside the sequence file: the ranges of
// numbers the counterparty skipped and has neither resent nor filled, one "first-last" line
// each. Kept across reconnects and restarts until filled, so that a ResendRequest that went
// unanswered is asked again after the next logon instead of being forgotten behind InSeqNum.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fixgw/error.hpp"
#include "fixgw/thread_annotations.hpp"
#include "store/file_system.hpp"
#include "wire/sequence_math.hpp"

namespace fix {

// Thread-safe: the reader and the connect task both change it.
class GapFile {
 public:
  // At most this many ranges; one more merges the two that lie closest together (asking for
  // a few numbers again is harmless: their copies come marked as possible duplicates).
  static constexpr size_t kMaxRanges = 64;
  // A file longer than this holds no ranges of ours: it is not read.
  static constexpr size_t kMaxFileBytes = 64 * 1024;

  GapFile(std::string path, std::shared_ptr<FileSystem> fs);

  // Reads the file; none is no gaps. An unreadable one is an error with its path, and leaves no
  // gaps known.
  Error load();
  // Each change saves the file when it changed what is outstanding; a failed save is returned
  // (the ranges stay in memory).
  Error add(SeqRange gap);
  // Numbers that arrived (a resent copy) or were filled (a gap fill). Saved when a range goes
  // or splits; a range that only shrinks is saved with the next change (the file may name a
  // few numbers that came, which are then only asked for again).
  Error fill(SeqRange filled);
  // Everything below `seqNum` is settled (a SequenceReset in reset form).
  Error settleBelow(int64_t seqNum);
  // The numbers start again (a reset): nothing is outstanding.
  Error clear();

  std::vector<SeqRange> ranges() const;
  const std::string& path() const { return path_; }

 private:
  Error saveLocked() GW_REQUIRES(mu_);
  // Merges `gap` in; true when that changed what is outstanding.
  bool addLocked(SeqRange gap) GW_REQUIRES(mu_);
  // Drops what `filled` covers from the ranges; true when anything was dropped.
  bool removeLocked(SeqRange filled) GW_REQUIRES(mu_);

  mutable Mutex mu_;
  const std::string path_;
  std::shared_ptr<FileSystem> fs_;
  std::vector<SeqRange> ranges_ GW_GUARDED_BY(mu_);  // ascending, apart, none empty
};

}  // namespace fix
