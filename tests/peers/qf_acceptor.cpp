// qf-acceptor: a scriptable FIX 4.4 acceptor built on QuickFIX, the real counterparty of the
// gateway's session tests. QuickFIX does the session work (logon, heartbeats, test requests,
// sequence checks, resend requests and answers); this program reports every message on
// standard output and lets the test push messages and sequence faults through standard input.
//
// Command line:
//   qf-acceptor --port N --dict PATH [--store DIR] [--sender ORLEQ] [--targets ORLEQ1,ORLEQ2]
//               [--heartbeat SECONDS] [--reset-on-logon] [--begin-string VERSION]
//   --port 0 picks a free port. It listens on 127.0.0.1 only. --store keeps the sessions'
//   messages and sequence numbers in QuickFIX file stores under DIR (they survive a restart);
//   without it they live in memory. One session per target: <sender> -> <target>, any Username
//   and Password. HeartBtInt follows the initiator's Logon unless --heartbeat overrides it.
//   --begin-string FIX.4.2 or FIXT.1.1 (DefaultApplVerID FIX.5.0SP2) instead of FIX.4.4: the
//   FIX 4.4 dictionary serves under that version too (a copy in a temporary directory, removed
//   on exit), since QuickFIX reads repeating groups only with a dictionary.
//
// Standard output, one line each, flushed:
//   READY <port>                         listening
//   LOGON <sender>-><target>             a session logged on (the acceptor's own CompIDs)
//   LOGOUT <sender>-><target>            a session logged out or its connection closed
//   ADMIN_IN|APP_IN <msg>                an inbound session-level / application message that
//                                        passed QuickFIX's checks, as QuickFIX reads it
//   ADMIN_OUT|APP_OUT <msg>              an outbound message (QuickFIX's own ones included)
//   RAW_IN <msg>                         every inbound message exactly as received, also ones
//                                        QuickFIX then rejects or ignores
//   EVENT [<sender>-><target>] <text>    QuickFIX's session events
//   SEQNUMS <sender>-><target> <next out> <next in>   answer of "seqnums"
//   OK <command> | ERR <command>: <reason>            after each command is done
// Messages are shown with '|' for SOH.
//
// Commands on standard input, one per line, for the session that logged on last:
//   testrequest ID     send TestRequest 112=ID
//   heartbeat          send Heartbeat
//   gap N              skip N outbound sequence numbers and send a Heartbeat; the counterparty
//                      sees a gap, asks for a resend and QuickFIX answers with a gap fill
//   expect-lower N     lower the next inbound number QuickFIX expects by N; the counterparty's
//                      next message then looks N too high, and QuickFIX sends a ResendRequest
//                      for the N numbers (7 = the lowered number, 16 = 0) and queues it
//   exec               send ExecutionReport 35=8: 37=ORD1 17=EXEC1 150=F 39=2 55=XAUUSD 54=1
//                      32=1.5 31=2650.25 151=0 14=1.5 6=2650.25 58=filled 60=<now, UTC, ms>
//   position           send PositionReport 35=AP: 721=POS1 710=PREQ1 728=0 1=ACC1 55=XAUUSD
//                      730=2650.5 702=1 (703=TQ 704=3 705=0)
//   trade              send TradeCaptureReport 35=AE: 571=TR1 487=0 570=N 17=TRADE1 37=ORD1
//                      11=CL1 55=XAUUSD 54=2 32=2 31=2651.75 1=ACC1 75=<today, UTC>
//                      60=<now, UTC, ms>
//   raw <fields>       send a message made of "35=..|tag=value|..." (header and trailer added)
//   logout [TEXT]      send Logout (58=TEXT) and answer once it is out
//   seqnums            print the SEQNUMS line
// Standard input closing, SIGINT or SIGTERM stop the acceptor and end the program with status
// 0: logged-on sessions are sent a Logout and cut off if they have not answered within 1.5 s.
//
// A MarketDataRequest (V) with SubscriptionRequestType 0 or 1 is answered per symbol: a known
// symbol (XAUUSD, XAGUSD, EURUSD) gets one snapshot 35=W with 262 echoed, 55, and 268=2:
// 269=0 270=2650.10 271=5, 269=1 270=2650.40 271=3. A symbol starting with REJECT, or any
// other symbol, gets 35=Y with 262 echoed, 281=0, 58=Unknown symbol: <symbol>.
// A NewOrderSingle (D) is filled at once: 35=8 with 37=ORD-<n> 11 echoed 17=FILL-<n> 150=F
// 39=2, 55, 54 and 38 echoed, 32=38 14=38 151=0 and 31=6=the order's 44 (2650.25 without it).

#include "qf_support.hpp"

#include <quickfix/Application.h>
#include <quickfix/DataDictionary.h>
#include <quickfix/FileStore.h>
#include <quickfix/Log.h>
#include <quickfix/Session.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>

namespace {

// Long enough for a responsive counterparty to answer our Logout, short enough for a test
// harness that follows SIGTERM with SIGKILL after two seconds.
const std::chrono::milliseconds kStopLimit(1500);

const char kUsage[] =
    "usage: qf-acceptor --port N --dict PATH [--store DIR] [--sender ID] [--targets ID,ID]\n"
    "                   [--heartbeat SECONDS] [--reset-on-logon] [--begin-string VERSION]\n";

struct Options {
  int port = -1;
  int heartbeat = 0;  // 0: as the initiator asks
  peers::AcceptorConfig config;
};

bool parseOptions(int argc, char** argv, Options& options, std::string& error) {
  auto own = [&](const std::string& flag, const std::string& value, std::string& err) {
    if (flag == "--begin-string") {
      options.config.beginString = value;
      if (value == "FIX.4.2" || value == "FIX.4.4" || value == "FIXT.1.1") return true;
      err = "unsupported BeginString: " + value;
      return false;
    }
    if (peers::parseInt(value, options.heartbeat) && options.heartbeat > 0) return true;
    err = "bad heartbeat interval: " + value;
    return false;
  };
  if (!peers::parseFlags(argc, argv, options.port, options.config,
                         {"--heartbeat", "--begin-string"}, own, error))
    return false;
  if (options.port < 0) error = "--port is required";
  if (options.config.dictionary.empty()) error = "--dict is required";
  if (options.config.targetCompIds.empty()) error = "--targets names no session";
  return error.empty();
}

std::string sessionName(const FIX::SessionID& id) {
  return id.getSenderCompID().getValue() + "->" + id.getTargetCompID().getValue();
}

std::string msgTypeOf(const FIX::Message& message) {
  FIX::MsgType type;
  message.getHeader().getFieldIfSet(type);
  return type.getValue();
}

// QuickFIX's session log, turned into RAW_IN and EVENT lines.
class PrintingLog : public FIX::Log {
 public:
  explicit PrintingLog(const std::string& prefix) : prefix_(prefix) {}
  void clear() override {}
  void backup() override {}
  void onIncoming(const std::string& message) override {
    peers::printLine("RAW_IN " + peers::withBars(message));
  }
  void onOutgoing(const std::string&) override {}
  void onEvent(const std::string& text) override {
    // Some events quote a whole message; keep it on one line like the others.
    peers::printLine("EVENT " + prefix_ + peers::withBars(text));
  }

 private:
  std::string prefix_;
};

class PrintingLogFactory : public FIX::LogFactory {
 public:
  FIX::Log* create() override { return new PrintingLog(""); }
  FIX::Log* create(const FIX::SessionID& id) override {
    return new PrintingLog(sessionName(id) + " ");
  }
  void destroy(FIX::Log* log) override { delete log; }
};

class AcceptorApp : public FIX::Application {
 public:
  explicit AcceptorApp(int heartbeatOverride) : heartbeatOverride_(heartbeatOverride) {}

  // The session that logged on last and is still logged on.
  bool currentSession(FIX::SessionID& id) {
    std::lock_guard<std::mutex> lock(mu_);
    if (loggedOn_.empty()) return false;
    id = loggedOn_.back();
    return true;
  }

  int logoutsSent(const FIX::SessionID& id) {
    std::lock_guard<std::mutex> lock(mu_);
    return logoutsSent_[id];
  }

  // Waits until more than `before` Logout messages went out on the session.
  bool waitForLogoutSent(const FIX::SessionID& id, int before, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return logoutSent_.wait_for(lock, limit, [&] { return logoutsSent_[id] > before; });
  }

  void onCreate(const FIX::SessionID&) override {}

  void onLogon(const FIX::SessionID& id) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      loggedOn_.push_back(id);
    }
    peers::printLine("LOGON " + sessionName(id));
  }

  void onLogout(const FIX::SessionID& id) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto it = loggedOn_.begin(); it != loggedOn_.end(); ++it) {
        if (*it == id) {
          loggedOn_.erase(it);
          break;
        }
      }
    }
    peers::printLine("LOGOUT " + sessionName(id));
  }

  void toAdmin(FIX::Message& message, const FIX::SessionID& id) override {
    peers::printLine("ADMIN_OUT " + peers::withBars(message.toString()));
    if (msgTypeOf(message) == FIX::MsgType_Logout) {
      std::lock_guard<std::mutex> lock(mu_);
      ++logoutsSent_[id];
      logoutSent_.notify_all();
    }
  }

  void toApp(FIX::Message& message, const FIX::SessionID&) throw(FIX::DoNotSend) override {
    peers::printLine("APP_OUT " + peers::withBars(message.toString()));
  }

  void fromAdmin(const FIX::Message& message,
                 const FIX::SessionID&) throw(FIX::FieldNotFound, FIX::IncorrectDataFormat,
                                              FIX::IncorrectTagValue, FIX::RejectLogon) override {
    peers::printLine("ADMIN_IN " + peers::withBars(message.toString()));
    if (heartbeatOverride_ > 0 && msgTypeOf(message) == FIX::MsgType_Logon) {
      // QuickFIX takes the interval from the Logon it answers, after this callback; the
      // message object it passes is its own non-const copy, so changing it here is how an
      // acceptor imposes its own interval.
      const_cast<FIX::Message&>(message).setField(FIX::HeartBtInt(heartbeatOverride_));
    }
  }

  void fromApp(const FIX::Message& message,
               const FIX::SessionID& id) throw(FIX::FieldNotFound, FIX::IncorrectDataFormat,
                                               FIX::IncorrectTagValue,
                                               FIX::UnsupportedMessageType) override {
    peers::printLine("APP_IN " + peers::withBars(message.toString()));
    const std::string type = msgTypeOf(message);
    if (type == FIX::MsgType_MarketDataRequest) answerMarketDataRequest(message, id);
    if (type == FIX::MsgType_NewOrderSingle) fillOrder(message, id);
  }

 private:
  static bool knownSymbol(const std::string& symbol) {
    return symbol == "XAUUSD" || symbol == "XAGUSD" || symbol == "EURUSD";
  }

  static void answerMarketDataRequest(const FIX::Message& request, const FIX::SessionID& id) {
    FIX::MDReqID mdReqId;
    FIX::SubscriptionRequestType subscription;
    request.getField(mdReqId);
    request.getField(subscription);
    if (subscription.getValue() ==
        FIX::SubscriptionRequestType_DISABLE_PREVIOUS_SNAPSHOT_PLUS_UPDATE_REQUEST)
      return;
    static const peers::QuoteText kQuote = {"2650.10", "5", "2650.40", "3"};
    for (const std::string& symbol : peers::requestedSymbols(request)) {
      FIX::Message reply = knownSymbol(symbol)
                               ? peers::marketDataSnapshot(mdReqId.getValue(), symbol, kQuote)
                               : peers::unknownSymbolReject(mdReqId.getValue(), symbol);
      FIX::Session::sendToTarget(reply, id);
    }
  }

  // Only the fields every version's NewOrderSingle and ExecutionReport share, read and written
  // as text, so that it works with and without a dictionary.
  void fillOrder(const FIX::Message& order, const FIX::SessionID& id) {
    const int n = ++ordersFilled_;
    std::string price = order.isSetField(FIX::FIELD::Price) ? order.getField(FIX::FIELD::Price)
                                                            : std::string("2650.25");
    const std::string qty = order.getField(FIX::FIELD::OrderQty);
    FIX::Message fill;
    fill.getHeader().setField(FIX::MsgType(FIX::MsgType_ExecutionReport));
    fill.setField(FIX::FIELD::OrderID, "ORD-" + std::to_string(n));
    fill.setField(FIX::FIELD::ClOrdID, order.getField(FIX::FIELD::ClOrdID));
    fill.setField(FIX::FIELD::ExecID, "FILL-" + std::to_string(n));
    fill.setField(FIX::FIELD::ExecType, "F");
    if (id.getBeginString() == FIX::BeginString_FIX42)
      fill.setField(FIX::FIELD::ExecTransType, "0");
    fill.setField(FIX::FIELD::OrdStatus, "2");
    fill.setField(FIX::FIELD::Symbol, order.getField(FIX::FIELD::Symbol));
    fill.setField(FIX::FIELD::Side, order.getField(FIX::FIELD::Side));
    fill.setField(FIX::FIELD::OrderQty, qty);
    fill.setField(FIX::FIELD::LastQty, qty);
    fill.setField(FIX::FIELD::LastPx, price);
    fill.setField(FIX::FIELD::LeavesQty, "0");
    fill.setField(FIX::FIELD::CumQty, qty);
    fill.setField(FIX::FIELD::AvgPx, price);
    FIX::Session::sendToTarget(fill, id);
  }

  const int heartbeatOverride_;
  std::atomic<int> ordersFilled_{0};
  std::mutex mu_;
  std::condition_variable logoutSent_;
  std::vector<FIX::SessionID> loggedOn_;
  std::map<FIX::SessionID, int> logoutsSent_;
};

// Frames "35=..|tag=value|.." (bars for SOH) and reads it back with the dictionary, so that
// repeating groups become QuickFIX groups; the session fills in the header when it sends.
bool messageFromFields(const std::string& fields, const std::string& beginString,
                       const FIX::DataDictionary& dictionary, FIX::Message& message,
                       std::string& error) {
  std::string body = peers::withSoh(fields);
  if (body.compare(0, 3, "35=") != 0) {
    error = "fields must start with 35=";
    return false;
  }
  const char soh = '\x01';
  if (body.back() != soh) body += soh;
  std::string text = "8=" + beginString + soh + "9=" + std::to_string(body.size()) + soh;
  text += body;
  unsigned sum = 0;
  for (unsigned char c : text) sum += c;
  char checksum[8];
  snprintf(checksum, sizeof checksum, "%03u", sum % 256);
  text += std::string("10=") + checksum + soh;
  try {
    message = FIX::Message(text, dictionary, false);
  } catch (const std::exception& e) {
    error = std::string("cannot read the message: ") + e.what();
    return false;
  }
  return true;
}

class CommandRunner {
 public:
  CommandRunner(AcceptorApp& app, const FIX::DataDictionary& dictionary)
      : app_(app), dictionary_(dictionary) {}

  // Runs one command line; returns the OK or ERR line.
  std::string run(const std::string& line) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    std::string rest;
    std::getline(words >> std::ws, rest);
    std::string error;
    if (execute(command, rest, error)) return "OK " + line;
    return "ERR " + line + ": " + peers::withBars(error);
  }

 private:
  bool execute(const std::string& command, const std::string& argument, std::string& error) {
    FIX::SessionID id;
    if (!app_.currentSession(id)) {
      error = "no session is logged on";
      return false;
    }
    FIX::Session* session = FIX::Session::lookupSession(id);
    if (session == nullptr) {
      error = "session " + sessionName(id) + " not found";
      return false;
    }

    if (command == "testrequest") {
      if (argument.empty()) return fail(error, "testrequest needs an ID");
      return sendFields(id, "35=1|112=" + argument, error);
    }
    if (command == "heartbeat") return sendFields(id, "35=0", error);
    if (command == "gap") {
      int n = 0;
      if (!peers::parseInt(argument, n) || n <= 0) return fail(error, "gap needs a count above 0");
      session->setNextSenderMsgSeqNum(session->getExpectedSenderNum() + n);
      return sendFields(id, "35=0", error);
    }
    if (command == "expect-lower") {
      int n = 0;
      if (!peers::parseInt(argument, n) || n <= 0)
        return fail(error, "expect-lower needs a count above 0");
      int expected = session->getExpectedTargetNum();
      if (expected - n < 1) {
        return fail(error, "the next expected number is " + std::to_string(expected));
      }
      session->setNextTargetMsgSeqNum(expected - n);
      return true;
    }
    if (command == "exec") {
      return sendFields(id,
                        "35=8|37=ORD1|17=EXEC1|150=F|39=2|55=XAUUSD|54=1|32=1.5|31=2650.25|151=0|"
                        "14=1.5|6=2650.25|58=filled|60=" +
                            peers::utcTimestamp(),
                        error);
    }
    if (command == "position") {
      return sendFields(id,
                        "35=AP|721=POS1|710=PREQ1|728=0|1=ACC1|55=XAUUSD|730=2650.5|702=1|703=TQ|"
                        "704=3|705=0",
                        error);
    }
    if (command == "trade") {
      return sendFields(id,
                        "35=AE|571=TR1|487=0|570=N|17=TRADE1|37=ORD1|11=CL1|55=XAUUSD|54=2|32=2|"
                        "31=2651.75|1=ACC1|75=" +
                            peers::utcDate() + "|60=" + peers::utcTimestamp(),
                        error);
    }
    if (command == "raw") {
      if (argument.empty()) return fail(error, "raw needs fields");
      return sendFields(id, argument, error);
    }
    if (command == "logout") return logout(id, *session, argument, error);
    if (command == "seqnums") {
      peers::printLine("SEQNUMS " + sessionName(id) + " " +
                       std::to_string(session->getExpectedSenderNum()) + " " +
                       std::to_string(session->getExpectedTargetNum()));
      return true;
    }
    return fail(error, "unknown command");
  }

  static bool fail(std::string& error, const std::string& reason) {
    error = reason;
    return false;
  }

  bool sendFields(const FIX::SessionID& id, const std::string& fields, std::string& error) {
    FIX::Message message;
    if (!messageFromFields(fields, id.getBeginString().getValue(), dictionary_, message, error))
      return false;
    try {
      if (FIX::Session::sendToTarget(message, id)) return true;
    } catch (const FIX::SessionNotFound&) {
    }
    return fail(error, "not sent (session not logged on or write failed)");
  }

  // QuickFIX writes the Logout from its session timer, within a second; the answer waits for
  // it. The session is enabled again afterwards so that the counterparty can log on anew.
  bool logout(const FIX::SessionID& id, FIX::Session& session, const std::string& text,
              std::string& error) {
    int before = app_.logoutsSent(id);
    session.logout(text);
    bool sent = app_.waitForLogoutSent(id, before, std::chrono::seconds(5));
    session.logon();
    if (!sent) return fail(error, "no Logout went out within 5 seconds");
    return true;
  }

  AcceptorApp& app_;
  const FIX::DataDictionary& dictionary_;
};

// Feeds complete lines from standard input to the runner until input ends or a termination
// signal arrives.
void commandLoop(int signalFd, CommandRunner& runner) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    struct pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signalFd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) return;
    pending.append(buffer, static_cast<size_t>(n));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      peers::printLine(runner.run(line));
    }
  }
}

// A directory of its own under $TMPDIR (or /tmp) for the version's dictionary, removed with it.
class ScratchDir {
 public:
  ScratchDir() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qf-acceptor-XXXXXX";
    if (mkdtemp(&pattern[0]) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    unlink((path_ + "/session.xml").c_str());
    rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
  int signalFd = peers::terminationSignalFd();

  Options options;
  std::string error;
  if (!parseOptions(argc, argv, options, error)) {
    std::cerr << "qf-acceptor: " << error << "\n" << kUsage;
    return 2;
  }

  ScratchDir scratch;
  if (options.config.beginString != "FIX.4.4") {
    if (scratch.path().empty()) {
      std::cerr << "qf-acceptor: cannot make a temporary directory: " << strerror(errno) << "\n";
      return 1;
    }
    options.config.sessionDictionary = peers::dictionaryUnder(
        options.config.dictionary, options.config.beginString, scratch.path(), error);
    if (options.config.sessionDictionary.empty()) {
      std::cerr << "qf-acceptor: " << error << "\n";
      return 1;
    }
  }

  try {
    FIX::DataDictionary dictionary(options.config.dictionary);
    FIX::SessionSettings settings = peers::makeSessionSettings(options.config);
    AcceptorApp app(options.heartbeat);
    std::unique_ptr<FIX::MessageStoreFactory> stores = peers::makeStoreFactory(options.config);
    PrintingLogFactory logs;
    peers::LoopbackAcceptor acceptor(app, *stores, settings, logs, options.port);
    acceptor.start();
    peers::printLine("READY " + std::to_string(acceptor.boundPort()));

    CommandRunner runner(app, dictionary);
    commandLoop(signalFd, runner);
    acceptor.stopWithin(kStopLimit);
  } catch (const std::exception& e) {
    std::cerr << "qf-acceptor: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
