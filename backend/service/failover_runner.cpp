#include "failover_runner.hpp"

#include "log.hpp"

namespace fix::service {

FailoverRunner::FailoverRunner(FIXGateway& gateway,
                               std::map<std::string, std::shared_ptr<SessionFence>> fences)
    : gateway_(gateway), fences_(std::move(fences)) {
  for (const auto& [id, fence] : fences_) fence->onBlockWanted([this] { wake(); });
}

FailoverRunner::~FailoverRunner() {
  stop();
}

void FailoverRunner::start() {
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
  watcher_ = std::jthread([this](std::stop_token st) { watch(st); });
}

void FailoverRunner::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  watcher_.request_stop();
  thread_.join();
  watcher_.join();
}

void FailoverRunner::wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_one();
}

void FailoverRunner::apply(const std::string& id, SessionFence::Change change) {
  switch (change) {
    case SessionFence::Change::kAcquired:
      if (Error e = gateway_.Connect(id)) logf("[FAILOVER] Cannot connect {}: {}", id, e);
      break;
    case SessionFence::Change::kLost:
      // The connection is closed already; this ends the supervision's reconnects.
      (void)gateway_.Disconnect(id);
      break;
    case SessionFence::Change::kNone:
      break;
  }
}

void FailoverRunner::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    SessionFence::Clock::time_point due = SessionFence::Clock::time_point::max();
    for (const auto& [id, fence] : fences_) {
      apply(id, fence->step());
      due = std::min(due, fence->nextStep());
    }
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, stop, due, [&] { return woken_; });
    woken_ = false;
  }
}

void FailoverRunner::watch(std::stop_token stop) {
  // A deadline comes nearer with each renewal's absence, and moves only later with a renewal:
  // looking again at the earliest one, or after a short while, finds it in time.
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    auto due = SessionFence::Clock::now() + std::chrono::milliseconds(100);
    for (const auto& [id, fence] : fences_) {
      apply(id, fence->expire());
      due = std::min(due, fence->deadline());
    }
    std::unique_lock lock(mu);
    cv.wait_until(lock, stop, due, [] { return false; });
  }
}

}  // namespace fix::service
