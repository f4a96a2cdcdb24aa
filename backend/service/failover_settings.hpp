// The [failover] table: which node this is, the two KV buckets (who holds each session, and
// the blocks of outbound numbers), how long a lease lasts and how far below its end the holder
// gives the session up, and how many numbers a block holds. Off unless the table is there.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace fix::service {

struct FailoverSettings {
  bool enabled = false;
  std::string node;  // this machine's name, as the lease shows it
  std::string leaseBucket = "FIXGW_LEASE";
  std::string seqBucket = "FIXGW_SEQ";
  std::chrono::milliseconds ttl{15000};    // a lease not renewed expires after this
  std::chrono::milliseconds margin{3000};  // the holder stops this long before the expiry
  std::chrono::milliseconds renewEvery{1000};
  std::chrono::milliseconds pollEvery{250};  // how often a standby tries to take a lease
  std::chrono::milliseconds requestTimeout{2000};
  int64_t blockSize = 1000;
};

}  // namespace fix::service
