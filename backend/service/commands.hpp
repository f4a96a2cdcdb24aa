// Commands from the bus: request/reply on `<prefix>.<session>.cmd.<verb>` (order, cancel,
// replace, status, positions, trades, subscribe), JSON in and JSON out. An order, cancel or
// replace that names its ClOrdID is done once: a retry gets the first answer and sends
// nothing (answers are remembered per session, the oldest forgotten beyond a bound).
#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nats/nats.h>
#include <nlohmann/json.hpp>

#include "fixgw/gateway.hpp"

namespace fix::service {

struct CommandAnswer {
  bool ok = false;  // the request went out
  std::string json;
};

// Answers one command for `session`: {"ok":true,"clOrdID":..} (or posReqID, tradeRequestID,
// mdReqID), or {"ok":false,"error":{"code":..,"message":..}}.
CommandAnswer runCommand(FIXGateway& gateway, const std::string& session, std::string_view verb,
                         std::string_view request);

// Remembered answers, by key, the oldest forgotten beyond `capacity`.
class AnswerCache {
 public:
  explicit AnswerCache(size_t capacity) : capacity_(capacity) {}
  const std::string* find(const std::string& key) const;
  void remember(const std::string& key, std::string answer);

 private:
  size_t capacity_;
  std::list<std::string> order_;  // keys, oldest first
  std::unordered_map<std::string, std::string> answers_;
};

class CommandServer {
 public:
  CommandServer(FIXGateway& gateway, std::string prefix, size_t rememberedAnswers = 100000)
      : gateway_(gateway), prefix_(std::move(prefix)), remembered_(rememberedAnswers) {}
  ~CommandServer();
  CommandServer(const CommandServer&) = delete;
  CommandServer& operator=(const CommandServer&) = delete;

  // Before start: a command for a session is left unanswered while this says no (a standby
  // node's, so that the holder's answer is the one the caller gets).
  void answerOnlyWhile(std::function<bool(const std::string& session)> holds) {
    holds_ = std::move(holds);
  }
  // Subscribes to each session's command subjects, and to nothing else.
  Error start(natsConnection* nc, const std::vector<std::string>& sessionIDs);
  // Unsubscribes; commands in progress finish first.
  void stop();
  // The answer to one command, with the ClOrdID's first answer for a repeated one.
  std::string answer(const std::string& session, std::string_view verb, std::string_view request);

 private:
  struct Subscription {
    CommandServer* server;
    std::string session;
    natsSubscription* sub = nullptr;
  };
  static void onMessage(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* closure);

  FIXGateway& gateway_;
  std::string prefix_;
  size_t remembered_;
  std::mutex mu_;
  std::map<std::string, AnswerCache> answers_;  // by session
  std::vector<std::unique_ptr<Subscription>> subs_;
  std::function<bool(const std::string&)> holds_;
};

}  // namespace fix::service
