#include "qf_support.hpp"

#include <quickfix/FileStore.h>
#include <quickfix/Session.h>
#include <quickfix/ThreadedSocketConnection.h>
#include <quickfix/fix44/MarketDataRequest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/time.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>

namespace peers {

namespace {

std::mutex& outputMutex() {
  static std::mutex mu;
  return mu;
}

std::string replaceAll(std::string text, char from, char to) {
  for (char& c : text) {
    if (c == from) c = to;
  }
  return text;
}

// Broken-down UTC time and milliseconds of now.
struct tm utcNow(int& millis) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  millis = static_cast<int>(tv.tv_usec / 1000);
  struct tm parts;
  gmtime_r(&tv.tv_sec, &parts);
  return parts;
}

// Every session is kept active for the whole run. QuickFIX resets a session whose message
// store was created in an earlier session period, and StartTime == EndTime still rolls the
// period over at midnight UTC, so the window is made to start twelve hours ago and to close
// one second before it opens again: the period boundary is then twelve hours away, and a store
// of a peer restarted within that time is kept.
void sessionWindow(std::string& start, std::string& end) {
  time_t opens = time(nullptr) - 12 * 3600;
  struct tm parts;
  gmtime_r(&opens, &parts);
  if (parts.tm_hour == 0 && parts.tm_min == 0 && parts.tm_sec == 0) parts.tm_sec = 1;
  int startSecond = parts.tm_hour * 3600 + parts.tm_min * 60 + parts.tm_sec;
  int endSecond = startSecond - 1;
  char buffer[32];
  snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", startSecond / 3600, startSecond / 60 % 60,
           startSecond % 60);
  start = buffer;
  snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", endSecond / 3600, endSecond / 60 % 60,
           endSecond % 60);
  end = buffer;
}

}  // namespace

void printLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(outputMutex());
  std::cout << line << '\n' << std::flush;
}

std::string withBars(const std::string& fix) {
  return replaceAll(fix, '\x01', '|');
}
std::string withSoh(const std::string& bars) {
  return replaceAll(bars, '|', '\x01');
}

std::string utcTimestamp() {
  int millis = 0;
  struct tm parts = utcNow(millis);
  char buffer[32];
  size_t length = strftime(buffer, sizeof buffer, "%Y%m%d-%H:%M:%S", &parts);
  snprintf(buffer + length, sizeof buffer - length, ".%03d", millis);
  return buffer;
}

std::string utcDate() {
  int millis = 0;
  struct tm parts = utcNow(millis);
  char buffer[16];
  strftime(buffer, sizeof buffer, "%Y%m%d", &parts);
  return buffer;
}

bool parseInt(const std::string& text, int& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long parsed = strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || parsed < -2147483647L || parsed > 2147483647L) return false;
  value = static_cast<int>(parsed);
  return true;
}

std::unique_ptr<FIX::MessageStoreFactory> makeStoreFactory(const AcceptorConfig& config) {
  if (config.storeDir.empty())
    return std::unique_ptr<FIX::MessageStoreFactory>(new FIX::MemoryStoreFactory());
  return std::unique_ptr<FIX::MessageStoreFactory>(new FIX::FileStoreFactory(config.storeDir));
}

namespace {

enum class FlagResult { kTaken, kNotCommon, kBad };

// The value after the flag argv[i]: moves i onto it, or returns false with `error` set.
bool flagValue(int argc, char** argv, int& i, std::string& value, std::string& error) {
  if (i + 1 >= argc) {
    error = std::string("missing value for ") + argv[i];
    return false;
  }
  value = argv[++i];
  return true;
}

// Takes argv[i] when it is a flag both programs share (i then stands on its value, if any).
FlagResult parseCommonFlag(int argc, char** argv, int& i, int& port, AcceptorConfig& config,
                           std::string& error) {
  const std::string flag = argv[i];
  if (flag == "--reset-on-logon") {
    config.resetOnLogon = true;
    return FlagResult::kTaken;
  }
  if (flag != "--port" && flag != "--dict" && flag != "--store" && flag != "--sender" &&
      flag != "--targets")
    return FlagResult::kNotCommon;
  std::string value;
  if (!flagValue(argc, argv, i, value, error)) return FlagResult::kBad;
  if (flag == "--port") {
    if (!parseInt(value, port) || port < 0 || port > 65535) {
      error = "bad port: " + value;
      return FlagResult::kBad;
    }
  } else if (flag == "--dict") {
    config.dictionary = value;
  } else if (flag == "--store") {
    config.storeDir = value;
  } else if (flag == "--sender") {
    config.senderCompId = value;
  } else {
    config.targetCompIds.clear();
    std::istringstream list(value);
    std::string item;
    while (std::getline(list, item, ',')) {
      if (!item.empty()) config.targetCompIds.push_back(item);
    }
    if (config.targetCompIds.empty()) {
      error = "--targets names no session";
      return FlagResult::kBad;
    }
  }
  return FlagResult::kTaken;
}

}  // namespace

bool parseFlags(int argc, char** argv, int& port, AcceptorConfig& config,
                const std::vector<std::string>& ownFlags,
                const std::function<bool(const std::string& flag, const std::string& value,
                                         std::string& error)>& own,
                std::string& error) {
  for (int i = 1; i < argc; ++i) {
    switch (parseCommonFlag(argc, argv, i, port, config, error)) {
      case FlagResult::kTaken:
        continue;
      case FlagResult::kBad:
        return false;
      case FlagResult::kNotCommon:
        break;
    }
    const std::string flag = argv[i];
    if (std::find(ownFlags.begin(), ownFlags.end(), flag) == ownFlags.end()) {
      error = "unknown option " + flag;
      return false;
    }
    std::string value;
    if (!flagValue(argc, argv, i, value, error) || !own(flag, value, error)) return false;
  }
  return true;
}

FIX::SessionSettings makeSessionSettings(const AcceptorConfig& config) {
  std::string start;
  std::string end;
  sessionWindow(start, end);

  std::ostringstream text;
  text << "[DEFAULT]\n"
       << "ConnectionType=acceptor\n"
       << "BeginString=" << config.beginString << "\n"
       << "StartTime=" << start << "\n"
       << "EndTime=" << end << "\n";
  const std::string& session =
      config.sessionDictionary.empty() ? config.dictionary : config.sessionDictionary;
  text << "UseDataDictionary=Y\n";
  if (config.beginString == "FIXT.1.1")
    text << "TransportDataDictionary=" << session << "\n"
         << "AppDataDictionary=" << config.dictionary << "\n"
         << "DefaultApplVerID=FIX.5.0SP2\n";
  else
    text << "DataDictionary=" << session << "\n";
  text
      // Header fields must come first (the gateway's resent copies put 43 and 122 after 52,
      // still inside the header); tags above 5000 are not the dictionary's concern.
      << "ValidateFieldsOutOfOrder=Y\n"
      << "ValidateUserDefinedFields=N\n"
      << "ResetOnLogon=" << (config.resetOnLogon ? "Y" : "N") << "\n"
      << "PersistMessages=Y\n";
  if (!config.storeDir.empty()) text << "FileStorePath=" << config.storeDir << "\n";
  for (const std::string& target : config.targetCompIds) {
    text << "\n[SESSION]\n"
         << "SenderCompID=" << config.senderCompId << "\n"
         << "TargetCompID=" << target << "\n";
  }
  std::istringstream stream(text.str());
  return FIX::SessionSettings(stream);
}

std::string dictionaryUnder(const std::string& dictionary, const std::string& beginString,
                            const std::string& dir, std::string& error) {
  std::ifstream in(dictionary);
  std::stringstream text;
  text << in.rdbuf();
  std::string xml = text.str();
  const std::string root = "<fix type=\"FIX\" major=\"4\" minor=\"4\"";
  const size_t at = xml.find(root);
  if (!in || at == std::string::npos) {
    error = "cannot read a FIX 4.4 dictionary from " + dictionary;
    return std::string();
  }
  const std::string version = beginString == "FIXT.1.1"
                                  ? "<fix type=\"FIXT\" major=\"1\" minor=\"1\""
                                  : "<fix type=\"FIX\" major=\"4\" minor=\"2\"";
  xml.replace(at, root.size(), version);
  const std::string path = dir + "/session.xml";
  std::ofstream out(path);
  out << xml;
  out.close();
  if (!out) {
    error = "cannot write " + path;
    return std::string();
  }
  return path;
}

// --- LoopbackAcceptor ---

LoopbackAcceptor::LoopbackAcceptor(FIX::Application& application,
                                   FIX::MessageStoreFactory& storeFactory,
                                   const FIX::SessionSettings& settings,
                                   FIX::LogFactory& logFactory, int port)
    : FIX::Acceptor(application, storeFactory, settings, logFactory), requestedPort_(port) {}

LoopbackAcceptor::~LoopbackAcceptor() {
  stop(true);
  if (listenFd_ >= 0) ::close(listenFd_);
}

void LoopbackAcceptor::onInitialize(const FIX::SessionSettings&) throw(FIX::RuntimeError) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw FIX::RuntimeError(std::string("socket: ") + strerror(errno));
  int on = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(requestedPort_));
  if (::bind(listenFd_, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 16) != 0) {
    std::string reason = strerror(errno);
    ::close(listenFd_);
    listenFd_ = -1;
    throw FIX::RuntimeError("cannot listen on 127.0.0.1:" + std::to_string(requestedPort_) + ": " +
                            reason);
  }
  socklen_t length = sizeof address;
  getsockname(listenFd_, reinterpret_cast<struct sockaddr*>(&address), &length);
  boundPort_ = ntohs(address.sin_port);
}

// Runs on the acceptor's own thread until onStop shuts the listening socket down.
void LoopbackAcceptor::onStart() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    reapFinishedConnections();
    // The connection finds its session from the first message, runs Session::next() on its
    // one-second poll, and closes its socket itself when the session disconnects.
    FIX::ThreadedSocketConnection* connection =
        new FIX::ThreadedSocketConnection(fd, getSessions(), getLog());
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread reader([connection, finished] {
      while (connection->read()) {
      }
      delete connection;
      finished->store(true);
    });
    connections_.push_back(Connection{fd, std::move(reader), finished});
  }
}

void LoopbackAcceptor::reapFinishedConnections() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->finished->load()) {
      it->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void LoopbackAcceptor::stopWithin(std::chrono::milliseconds limit) {
  for (const FIX::SessionID& id : getSessions()) {
    FIX::Session* session = getSession(id);
    if (session != nullptr && session->isLoggedOn()) session->logout();
  }
  // QuickFIX sends the Logout from the session's one-second timer and ends the session when
  // the answer comes; poll for that rather than sleeping through the whole limit.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (isLoggedOn() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop(true);
}

// Called by Acceptor::stop() after it has asked the sessions to log out.
void LoopbackAcceptor::onStop() {
  std::vector<Connection> open;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    open.swap(connections_);
  }
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
  // Shutting a socket down (rather than closing it) wakes its reader, which then closes the
  // descriptor itself; no descriptor number is released under a thread that still uses it.
  for (Connection& connection : open) {
    if (!connection.finished->load()) ::shutdown(connection.fd, SHUT_RDWR);
  }
  for (Connection& connection : open) connection.thread.join();
}

int terminationSignalFd() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A peer that goes away while we write must not kill the process.
  signal(SIGPIPE, SIG_IGN);
  return signalfd(-1, &signals, SFD_CLOEXEC);
}

// --- Market data ---

std::vector<std::string> requestedSymbols(const FIX::Message& request) {
  std::vector<std::string> symbols;
  FIX::NoRelatedSym count;
  if (!request.getFieldIfSet(count)) return symbols;
  FIX44::MarketDataRequest::NoRelatedSym entry;
  for (int i = 1; i <= count.getValue(); ++i) {
    request.getGroup(static_cast<unsigned>(i), entry);
    FIX::Symbol symbol;
    symbols.push_back(entry.getFieldIfSet(symbol) ? symbol.getValue() : std::string());
  }
  return symbols;
}

FIX::Message marketDataSnapshot(const std::string& mdReqId, const std::string& symbol,
                                const QuoteText& quote) {
  FIX::Message message;
  message.getHeader().setField(FIX::MsgType(FIX::MsgType_MarketDataSnapshotFullRefresh));
  message.setField(FIX::MDReqID(mdReqId));
  message.setField(FIX::Symbol(symbol));
  // Prices and sizes go out as given, so that each instrument keeps its own decimals.
  const struct {
    char type;
    const std::string& price;
    const std::string& size;
  } sides[] = {{FIX::MDEntryType_BID, quote.bid, quote.bidSize},
               {FIX::MDEntryType_OFFER, quote.offer, quote.offerSize}};
  for (const auto& side : sides) {
    FIX::Group entry(FIX::FIELD::NoMDEntries, FIX::FIELD::MDEntryType,
                     FIX::message_order(FIX::FIELD::MDEntryType, FIX::FIELD::MDEntryPx,
                                        FIX::FIELD::MDEntrySize, 0));
    entry.setField(FIX::MDEntryType(side.type));
    entry.setField(FIX::FIELD::MDEntryPx, side.price);
    entry.setField(FIX::FIELD::MDEntrySize, side.size);
    message.addGroup(entry);
  }
  return message;
}

FIX::Message unknownSymbolReject(const std::string& mdReqId, const std::string& symbol) {
  FIX::Message message;
  message.getHeader().setField(FIX::MsgType(FIX::MsgType_MarketDataRequestReject));
  message.setField(FIX::MDReqID(mdReqId));
  message.setField(FIX::MDReqRejReason(FIX::MDReqRejReason_UNKNOWN_SYMBOL));
  message.setField(FIX::Text("Unknown symbol: " + symbol));
  return message;
}

}  // namespace peers
