/*
 * Carries one session's records to JetStream, and keeps them while it does not take them. take()
 * publishes and waits under mu_; a record without an acknowledgement turns recovering_ on, and
 * keep() then fills conflated_ and the spill file instead. That flag wakes the recovery thread,
 * whose replay() passes read the file back and turn the flag off once file and quotes are
 * acknowledged. onAck() reports outcomes under ackMu_, a separate lock because the publisher may
 * hold mu_ while it waits. start() has to succeed before take(), since it opens the file and
 * creates js_.
 */
#include "session_lane.hpp"

#include <fmt/format.h>

#include "log.hpp"
#include "subject.hpp"

namespace fix::service {

namespace {

// The first republished record is a probe: one record, not a whole chunk, finds out whether
// JetStream is back.
constexpr size_t kReplayChunk = 256;
// The pause after a failed replay pass; a stop request cuts it short, a notify on changed_ does
// not.
constexpr auto kProbeInterval = std::chrono::milliseconds(250);

}  // namespace

SessionLane::SessionLane(std::string sessionID, BusConnection& bus, BusMetrics& metrics)
    : session_(std::move(sessionID)), bus_(bus), metrics_(metrics) {}

SessionLane::~SessionLane() {
  stop();
  if (js_ != nullptr) jsCtx_Destroy(js_);
}

Error SessionLane::start() {
  const NatsSettings& s = bus_.settings();
  if (Error e = spill_.open(s.spillDir + "/" + subjectToken(session_) + ".spill", s.spillMaxBytes))
    return e;
  Result<jsCtx*> js = bus_.newContext(&SessionLane::onAck, this);
  if (js.err) return js.err;
  js_ = *js.value;
  jsPubOptions_Init(&pubOptions_);
  pubOptions_.MaxWait = s.ackWait.count();
  if (spill_.size() > 0) {
    logf("[BUS] Spill file {} holds {} bytes from an earlier run; they go out before new records",
         spill_.path(), spill_.size());
    // Set without mu_, as the recovery thread does not exist yet; it finds the flag on and replays
    // at once.
    recovering_ = true;
  }
  recovery_ = std::jthread([this](std::stop_token stop) { recover(stop); });
  return {};
}

void SessionLane::stop() {
  // Not joinable when start() failed or an earlier stop() has joined, so the destructor may call
  // this again. replay() does not look at the stop token, so the join waits for a pass under way.
  if (!recovery_.joinable()) return;
  recovery_.request_stop();
  recovery_.join();
}

bool SessionLane::recovering() const {
  std::lock_guard lock(mu_);
  return recovering_;
}

void SessionLane::onAck(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr*, void* closure) {
  auto* lane = static_cast<SessionLane*>(closure);
  {
    std::lock_guard lock(lane->ackMu_);
    auto it = lane->inFlight_.find(msg);
    // A message publish() has given up on is no longer in the map: its late result changes no
    // outcome or counter.
    if (it != lane->inFlight_.end()) {
      StreamCounters& c = lane->countersOf(it->second.marketData);
      c.inFlight.fetch_sub(1);
      if (pa != nullptr) {
        c.acknowledged.fetch_add(1);
        lane->acknowledged_.fetch_add(1);
        c.ackTime.observe(std::chrono::steady_clock::now() - it->second.sent);
      }
      lane->outcomes_[it->second.index] = pa != nullptr ? 1 : 2;
      lane->inFlight_.erase(it);
      if (--lane->waiting_ == 0) lane->acked_.notify_all();
    }
  }
  natsMsg_Destroy(msg);
}

// Sends runs of at most maxPending and settles each before the next: with 100 allowed, 250
// messages go as 0-99, 100-199 and 200-249. Two calls must not overlap, as outcomes_, inFlight_
// and waiting_ describe one call.
std::vector<size_t> SessionLane::publish(const std::vector<BusMessage>& messages) {
  const size_t window = static_cast<size_t>(bus_.settings().maxPending);
  {
    std::lock_guard lock(ackMu_);
    outcomes_.assign(messages.size(), 0);
  }
  for (size_t start = 0; start < messages.size(); start += window) {
    const size_t end = std::min(messages.size(), start + window);
    for (size_t i = start; i < end; ++i) {
      const BusMessage& m = messages[i];
      natsMsg* msg = nullptr;
      if (natsMsg_Create(&msg, m.subject.c_str(), nullptr, m.payload.data(),
                         static_cast<int>(m.payload.size())) != NATS_OK ||
          natsMsgHeader_Set(msg, "Nats-Msg-Id", m.msgId.c_str()) != NATS_OK) {
        natsMsg_Destroy(msg);
        std::lock_guard lock(ackMu_);
        outcomes_[i] = 2;
        continue;
      }
      // js_PublishMsgAsync clears msg when it takes the message over, so the pointer is copied to
      // serve as the key.
      const natsMsg* key = msg;
      StreamCounters& c = countersOf(m.marketData);
      {
        // Entered before the publish, because the acknowledgement can arrive on the library's
        // thread before the call returns.
        std::lock_guard lock(ackMu_);
        inFlight_[key] = {std::chrono::steady_clock::now(), m.marketData, i};
        ++waiting_;
      }
      c.published.fetch_add(1);
      c.inFlight.fetch_add(1);
      if (js_PublishMsgAsync(js_, &msg, &pubOptions_) != NATS_OK) {
        natsMsg_Destroy(msg);
        std::lock_guard lock(ackMu_);
        // Counted down only if onAck() has not already settled it.
        if (inFlight_.erase(key) > 0) {
          --waiting_;
          c.inFlight.fetch_sub(1);
        }
        outcomes_[i] = 2;
      }
    }
    // The library gives up on each message at MaxWait; a little more here, and then whatever
    // is still waiting is taken back from it.
    std::unique_lock lock(ackMu_);
    const auto deadline =
        std::chrono::steady_clock::now() + bus_.settings().ackWait + std::chrono::milliseconds(500);
    if (!acked_.wait_until(lock, deadline, [&] { return waiting_ == 0; })) {
      // onAck() needs ackMu_, so it is not held during the library call. A record acknowledged in
      // this gap has left inFlight_ and keeps its outcome 1.
      lock.unlock();
      natsMsgList pending{};
      if (js_PublishAsyncGetPendingList(&pending, js_) == NATS_OK) natsMsgList_Destroy(&pending);
      lock.lock();
      for (auto& [msg, f] : inFlight_) {
        outcomes_[f.index] = 2;
        countersOf(f.marketData).inFlight.fetch_sub(1);
      }
      inFlight_.clear();
      waiting_ = 0;
    }
  }
  std::vector<size_t> failed;
  std::lock_guard lock(ackMu_);
  for (size_t i = 0; i < outcomes_.size(); ++i)
    if (outcomes_[i] != 1) failed.push_back(i);
  return failed;
}

bool SessionLane::take(std::vector<BusMessage> messages, std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!recovering_) {
      const std::vector<size_t> failed = publish(messages);
      if (failed.empty()) return true;
      std::vector<BusMessage> rest;
      for (size_t i : failed) rest.push_back(std::move(messages[i]));
      messages = std::move(rest);
      enterRecoveryLocked(bus_.connected() ? "no acknowledgement in time" : "not connected");
    }
    switch (keep(messages, lock, stop)) {
      case Kept::kKept:
        return true;
      case Kept::kStopped:
        return false;
      case Kept::kBusBack:
        break;
    }
  }
}

SessionLane::Kept SessionLane::keep(std::vector<BusMessage>& messages,
                                    std::unique_lock<std::mutex>& lock,
                                    const std::stop_token& stop) {
  const size_t maxSymbols = bus_.settings().conflateMaxSymbols;
  std::vector<BusMessage> rest;
  for (BusMessage& m : messages) {
    if (!m.marketData) {
      rest.push_back(std::move(m));
      continue;
    }
    // A symbol already held is replaced even when the map is full; only a new one is dropped. With
    // a limit of 2 and A and B held, another A replaces the old one and C counts as dropped.
    auto it = conflated_.find(m.subject);
    if (it != conflated_.end()) {
      it->second = std::move(m);
      metrics_.md.conflated.fetch_add(1);
      ++conflatedThisEpisode_;
    } else if (conflated_.size() < maxSymbols) {
      conflated_.emplace(m.subject, std::move(m));
    } else {
      metrics_.md.dropped.fetch_add(1);
      ++droppedThisEpisode_;
    }
  }
  messages.clear();
  while (!rest.empty()) {
    // append() takes what fits from the front: of 5 records it may store 3, and the next round
    // then gets 0 for the other 2 and waits.
    Result<size_t> n = spill_.append(rest);
    if (n.err) {
      logf("[BUS] Cannot spill session {}'s records: {}; the session waits until it can", session_,
           n.err);
    } else if (*n.value > 0) {
      metrics_.exec.spilled.fetch_add(*n.value);
      rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(*n.value));
      continue;
    } else if (!fullSaid_) {
      fullSaid_ = true;
      logf(
          "[BUS] Spill file {} is full ({} bytes): session {} takes in no more messages until "
          "JetStream takes the spilled ones",
          spill_.path(), spill_.size(), session_);
    }
    const int64_t before = spill_.size();
    // The wait lets go of mu_, which replay() needs to empty the file. The one-second limit
    // retries append() after a write error, which nothing would signal.
    changed_.wait_for(lock, stop, std::chrono::seconds(1),
                      [&] { return !recovering_ || spill_.size() < before; });
    if (stop.stop_requested()) return Kept::kStopped;
    if (!recovering_) {
      // Handed back to be published, not appended: with recovery over, nothing would read the file
      // until the next outage.
      messages = std::move(rest);
      return Kept::kBusBack;
    }
  }
  return Kept::kKept;
}

void SessionLane::enterRecoveryLocked(std::string_view why) {
  recovering_ = true;
  conflatedThisEpisode_ = droppedThisEpisode_ = 0;
  logf(
      "[BUS] JetStream does not take session {}'s records ({}): quotes are conflated, other "
      "records spill to {}",
      session_, why, spill_.path());
  changed_.notify_all();
}

void SessionLane::recover(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, stop, [&] { return recovering_; });
    }
    if (stop.stop_requested()) return;
    if (replay()) continue;
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, stop, kProbeInterval, [] { return false; });
  }
}

bool SessionLane::replay() {
  if (!bus_.connected() || bus_.ensureStreams()) return false;
  // Each pass starts at the front, as the file is emptied only at the very end; a failed pass
  // therefore loses nothing.
  int64_t offset = 0;
  uint64_t republished = 0;
  // 600 spilled records go out as runs of 1, 256, 256 and 87.
  size_t chunk = 1;
  for (;;) {
    std::vector<BusMessage> run;
    {
      std::unique_lock lock(mu_);
      // Compared under mu_, since take() may append while a run is published without it; such
      // records are read in a later round.
      if (offset == spill_.size()) {
        // The end of the file: the latest quote of each symbol, then back to publishing, in
        // one hold of the lock, so that no new record overtakes them.
        std::vector<BusMessage> quotes;
        // Copies, so that a failed publish leaves conflated_ whole for the next pass.
        for (auto& [subject, m] : conflated_) quotes.push_back(m);
        if (!quotes.empty() && !publish(quotes).empty()) return false;
        metrics_.md.replayed.fetch_add(quotes.size());
        conflated_.clear();
        // Emptied only after the spilled records were acknowledged, so a crash before this point
        // still finds them at the next start.
        if (Error e = spill_.clear()) logf("[BUS] {}", e);
        recovering_ = false;
        fullSaid_ = false;
        logf(
            "[BUS] JetStream takes session {}'s records again: {} spilled records republished, "
            "{} latest quotes, {} quotes conflated and {} dropped meanwhile",
            session_, republished, quotes.size(), conflatedThisEpisode_, droppedThisEpisode_);
        changed_.notify_all();
        return true;
      }
      int64_t next = offset;
      Result<std::vector<BusMessage>> read = spill_.read(offset, chunk, next);
      if (read.err) {
        logf("[BUS] {}", read.err);
        return false;
      }
      run = std::move(read.value).get();
      offset = next;
    }
    if (!publish(run).empty()) return false;
    metrics_.exec.replayed.fetch_add(run.size());
    republished += run.size();
    chunk = kReplayChunk;
  }
}

}  // namespace fix::service
