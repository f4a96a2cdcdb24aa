// Pieces shared by the QuickFIX counterparts of the gateway (the scriptable test acceptor
// qf-acceptor and the simulated provider provider-sim): an acceptor that listens on the
// loopback interface only, the session settings both use, whole-line output from many
// threads, termination signals as a descriptor, and the market data replies.
//
// Built as C++14 against Debian's QuickFIX 1.15.1, whose headers need it.
#pragma once

#include <quickfix/Acceptor.h>
#include <quickfix/Message.h>
#include <quickfix/MessageStore.h>
#include <quickfix/SessionSettings.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peers {

// Writes one line to standard output, whole and flushed, whichever thread calls it.
void printLine(const std::string& line);

// FIX text with every SOH shown as '|', and the reverse.
std::string withBars(const std::string& fix);
std::string withSoh(const std::string& bars);

// The current UTC time as YYYYMMDD-HH:MM:SS.sss, and the current UTC date as YYYYMMDD.
std::string utcTimestamp();
std::string utcDate();

// Parses a decimal integer that must fill the whole text.
bool parseInt(const std::string& text, int& value);

struct AcceptorConfig {
  std::string dictionary;  // path of the FIX 4.4 data dictionary
  std::string storeDir;    // FileStore directory; empty means the messages are kept in memory
  // FIX.4.4, FIX.4.2, or FIXT.1.1 with DefaultApplVerID FIX.5.0SP2 (the application messages
  // checked against `dictionary`, the session-level ones against `sessionDictionary`).
  std::string beginString = "FIX.4.4";
  // The dictionary of the session level, under beginString's version; empty: `dictionary`.
  std::string sessionDictionary;
  std::string senderCompId = "ORLEQ";
  std::vector<std::string> targetCompIds = {"ORLEQ1", "ORLEQ2"};
  bool resetOnLogon = false;
};

// One acceptor session per target CompID, all sharing the settings above.
FIX::SessionSettings makeSessionSettings(const AcceptorConfig& config);

// Writes `dictionary` (a FIX 4.4 one) under `beginString`'s version as <dir>/session.xml, the
// fields and messages as they are, and returns the path; empty with `error` set when the
// dictionary cannot be read or written.
std::string dictionaryUnder(const std::string& dictionary, const std::string& beginString,
                            const std::string& dir, std::string& error);

// The message stores the config asks for: files in storeDir, or memory when it is empty.
std::unique_ptr<FIX::MessageStoreFactory> makeStoreFactory(const AcceptorConfig& config);

// Reads the whole command line: the flags both programs take (--port N, --dict PATH,
// --store DIR, --sender ID, --targets ID,ID and --reset-on-logon), and the program's own flags,
// each named in `ownFlags` and taking a value, handed to `own` (false with `error` set refuses it).
// Any other flag is refused as unknown.
bool parseFlags(int argc, char** argv, int& port, AcceptorConfig& config,
                const std::vector<std::string>& ownFlags,
                const std::function<bool(const std::string& flag, const std::string& value,
                                         std::string& error)>& own,
                std::string& error);

// QuickFIX 1.15.1's socket acceptors bind every interface and need a port chosen in advance.
// This one binds 127.0.0.1 only, takes port 0 to mean "any free port" (read it back with
// boundPort() once start() has returned), and hands each accepted socket to QuickFIX's own
// threaded connection, so session handling is exactly QuickFIX's.
class LoopbackAcceptor : public FIX::Acceptor {
 public:
  LoopbackAcceptor(FIX::Application& application, FIX::MessageStoreFactory& storeFactory,
                   const FIX::SessionSettings& settings, FIX::LogFactory& logFactory, int port);
  ~LoopbackAcceptor() override;

  int boundPort() const { return boundPort_; }

  // Logs every session out and stops within `limit`: sessions that have not finished their
  // logout by then are cut off. (Acceptor::stop() waits in whole seconds, up to ten.)
  void stopWithin(std::chrono::milliseconds limit);

 private:
  struct Connection {
    int fd;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  void onInitialize(const FIX::SessionSettings&) throw(FIX::RuntimeError) override;
  void onStart() override;
  bool onPoll(double) override { return false; }
  void onStop() override;

  void reapFinishedConnections();

  int requestedPort_;
  int boundPort_ = 0;
  int listenFd_ = -1;
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<Connection> connections_;
};

// Blocks SIGINT and SIGTERM in the calling thread and every thread it starts afterwards, and
// returns a descriptor that becomes readable when one of them arrives. Call it first in main,
// before any thread exists.
int terminationSignalFd();

// --- Market data ---

// The Symbol (55) of every NoRelatedSym entry of a MarketDataRequest, in order.
std::vector<std::string> requestedSymbols(const FIX::Message& request);

// Top of book, prices and sizes already written as the text to send.
struct QuoteText {
  std::string bid;
  std::string bidSize;
  std::string offer;
  std::string offerSize;
};

// MarketDataSnapshotFullRefresh (W): 262, 55 and two NoMDEntries, bid (269=0) then offer
// (269=1), each with 270 and 271.
FIX::Message marketDataSnapshot(const std::string& mdReqId, const std::string& symbol,
                                const QuoteText& quote);

// MarketDataRequestReject (Y): 262, 281=0 (unknown symbol), 58 "Unknown symbol: <symbol>".
FIX::Message unknownSymbolReject(const std::string& mdReqId, const std::string& symbol);

}  // namespace peers
