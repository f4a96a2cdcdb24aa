// Runs the fences of the service's sessions on one thread of its own: a session is connected
// once this node holds it and disconnected once it gave it up, and each fence's round comes
// when it is due (a renewal, a standby's next try, a block wanted); a second thread watches
// the deadlines alone.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "fixgw/gateway.hpp"
#include "session_fence.hpp"

namespace fix::service {

class FailoverRunner {
 public:
  FailoverRunner(FIXGateway& gateway, std::map<std::string, std::shared_ptr<SessionFence>> fences);
  ~FailoverRunner();
  FailoverRunner(const FailoverRunner&) = delete;
  FailoverRunner& operator=(const FailoverRunner&) = delete;

  void start();
  // No session is connected or given up by the runner after this returns.
  void stop();

 private:
  void run(std::stop_token stop);
  // Gives each session up at its deadline, on a thread of its own: the rounds may wait for a
  // request that gets no answer, the deadline may not.
  void watch(std::stop_token stop);
  void apply(const std::string& id, SessionFence::Change change);
  void wake();

  FIXGateway& gateway_;
  const std::map<std::string, std::shared_ptr<SessionFence>> fences_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool woken_ = false;
  std::jthread thread_;
  std::jthread watcher_;
};

}  // namespace fix::service
