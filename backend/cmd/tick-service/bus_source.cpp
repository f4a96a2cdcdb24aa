/*
 * Pulls market data records from a JetStream stream on one thread and publishes them to the hub as
 * top-of-book ticks. The loop in run() sets up the connection when there is none, then fetches a
 * batch, turns each record into a tick, passes it through the book, publishes the lot and only
 * then acknowledges it. The connection handles, the book and the last problem belong to that
 * thread; the stop flag is shared with the destructor, under the mutex. The constructor starts the
 * thread last, and the destructor joins it before the options go.
 */
#include "bus_source.hpp"

#include <nats/nats.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "log.hpp"
#include "top_of_book.hpp"

namespace ticks {

namespace {

constexpr int kFetchBatch = 1000;
// One fetch waits this long for records, so on an idle stream the loop comes back to the stop flag
// about five times a second.
constexpr int64_t kFetchWaitMs = 200;
constexpr auto kRetryInterval = std::chrono::seconds(1);

std::string statusText(natsStatus s, jsErrCode jerr) {
  std::string text = natsStatus_GetText(s);
  if (jerr != static_cast<jsErrCode>(0))
    text += fmt::format(" (JetStream error {})", static_cast<int>(jerr));
  return text;
}

}  // namespace

struct BusSource::Impl {
  BusSettings settings;
  TickHub& hub;
  std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;
  natsOptions* opts = nullptr;
  natsConnection* conn = nullptr;
  jsCtx* js = nullptr;
  natsSubscription* sub = nullptr;
  std::string lastProblem;  // said once, not once per retry
  TopOfBook book;
  std::thread thread;

  Impl(BusSettings s, TickHub& h) : settings(std::move(s)), hub(h) {}

  // The prefix "fixgw" gives "fixgw.*.md.>": exactly one token of any value, then "md", then one
  // or more tokens.
  std::string subject() const { return settings.subjectPrefix + ".*.md.>"; }

  // Compares with the last text alone: a connect failure retried for a minute gives one line,
  // while two failures that alternate are logged each time. A finished setup or a fetch that
  // brings records clears the text, so the same trouble is said again when it returns.
  void problem(const std::string& what) {
    if (what == lastProblem) return;
    lastProblem = what;
    fix::logf("tick-service: bus {}: {}", settings.url, what);
  }

  // False while stopping.
  bool pause() {
    // Sleeps for the retry interval but wakes at once on a stop. wait_for gives the predicate's
    // value, where true means stopping, hence the negation.
    std::unique_lock lock(mu);
    return !wake.wait_for(lock, kRetryInterval, [this] { return stopping; });
  }
  bool stopRequested() {
    std::lock_guard lock(mu);
    return stopping;
  }

  // Also clears up after a setUp() that failed half way: the destroy calls accept null, and the
  // pointers go back to null so that the next setUp() starts afresh.
  void teardown() {
    natsSubscription_Destroy(sub);
    sub = nullptr;
    jsCtx_Destroy(js);
    js = nullptr;
    natsConnection_Destroy(conn);
    conn = nullptr;
  }

  // Connection, stream, consumer, subscription; an empty text when all are there.
  std::string setUp() {
    natsStatus s = natsConnection_Connect(&conn, opts);
    if (s != NATS_OK) return "cannot connect: " + statusText(s, static_cast<jsErrCode>(0));
    if ((s = natsConnection_JetStream(&js, conn, nullptr)) != NATS_OK)
      return "no JetStream: " + statusText(s, static_cast<jsErrCode>(0));
    jsErrCode jerr = static_cast<jsErrCode>(0);
    // The publisher makes the stream too; whoever comes first makes it, with the same subjects.
    const std::string subj = subject();
    const char* subjects[] = {subj.c_str()};
    jsStreamConfig sc;
    jsStreamConfig_Init(&sc);
    sc.Name = settings.stream.c_str();
    // The configuration only borrows these pointers; subj and settings outlive the calls that use
    // them.
    sc.Subjects = subjects;
    sc.SubjectsLen = 1;
    jsStreamInfo* si = nullptr;
    s = js_AddStream(&si, js, &sc, nullptr, &jerr);
    jsStreamInfo_Destroy(si);
    // A stream of this name with another configuration is taken as it stands.
    if (s != NATS_OK && jerr != JSStreamNameExistErr)
      return "cannot make stream " + settings.stream + ": " + statusText(s, jerr);
    jerr = static_cast<jsErrCode>(0);
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = settings.durable.c_str();
    cc.AckPolicy = js_AckExplicit;
    // This counts when the consumer is first made: it then starts at the oldest record kept. An
    // existing durable goes on from its own position.
    cc.DeliverPolicy = js_DeliverAll;
    cc.FilterSubject = subj.c_str();
    jsConsumerInfo* ci = nullptr;
    s = js_AddConsumer(&ci, js, settings.stream.c_str(), &cc, nullptr, &jerr);
    jsConsumerInfo_Destroy(ci);
    if (s != NATS_OK && jerr != JSConsumerNameExistErr)
      return "cannot make consumer " + settings.durable + ": " + statusText(s, jerr);
    // Bound to the consumer made above: the subscription never deletes it when it ends.
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = settings.stream.c_str();
    so.Consumer = settings.durable.c_str();
    jerr = static_cast<jsErrCode>(0);
    // The last step, so a non-null sub means that everything before it is in place; run() relies
    // on that.
    s = js_PullSubscribe(&sub, js, subj.c_str(), settings.durable.c_str(), nullptr, &so, &jerr);
    if (s != NATS_OK) return "cannot subscribe: " + statusText(s, jerr);
    return {};
  }

  void consume() {
    natsMsgList list{};
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = natsSubscription_Fetch(&list, sub, kFetchBatch, kFetchWaitMs, &jerr);
    if (s == NATS_TIMEOUT) return;
    if (s != NATS_OK) {
      // The subscription is kept: the library reconnects by itself, so the next round just fetches
      // again.
      problem("cannot fetch: " + statusText(s, jerr));
      pause();
      return;
    }
    lastProblem.clear();
    std::vector<Tick> ticks;
    ticks.reserve(static_cast<size_t>(list.Count));
    for (int i = 0; i < list.Count; ++i) {
      natsMsg* m = list.Msgs[i];
      std::string why;
      auto t = tickFromBusRecord(
          std::string_view(natsMsg_GetData(m), static_cast<size_t>(natsMsg_GetDataLength(m))), why);
      // A record that gives nothing to publish, because it is unusable or the book returns no
      // tick, is still acknowledged with its batch; otherwise the bus would deliver it again.
      if (t) {
        if (auto top = book.apply(*t)) ticks.push_back(std::move(*top));
      } else
        fix::logf("tick-service: passed over a record on {}: {}", natsMsg_GetSubject(m), why);
    }
    if (fix::Error e = hub.publish(std::move(ticks))) {
      // Not stored (a full disk, a broken file): the bus gives the records again later, when
      // the store may take them. Those of the batch that were stored come twice.
      for (int i = 0; i < list.Count; ++i) natsMsg_NakWithDelay(list.Msgs[i], 1000, nullptr);
      natsMsgList_Destroy(&list);
      problem("cannot store ticks: " + e.message());
      pause();
      return;
    }
    // Only after publish() succeeded: a crash before this point leaves the records unacknowledged,
    // and the bus delivers them again. The list owns the messages, so it is destroyed after the
    // last use of them.
    for (int i = 0; i < list.Count; ++i) natsMsg_Ack(list.Msgs[i], nullptr);
    natsMsgList_Destroy(&list);
  }

  void run() {
    while (!stopRequested()) {
      if (sub == nullptr) {
        hub.setFeedState("bus connecting");
        const std::string failed = setUp();
        if (!failed.empty()) {
          problem(failed);
          teardown();
          if (!pause()) break;
          continue;
        }
        lastProblem.clear();
        fix::logf("tick-service: consuming {} on {} as {}", settings.stream, settings.url,
                  settings.durable);
        hub.setFeedState("bus connected");
      }
      // The connection's state is looked at here rather than told by the library's
      // callbacks, which may still run after a connection is destroyed.
      hub.setFeedState(natsConnection_Status(conn) == NATS_CONN_STATUS_CONNECTED
                           ? "bus connected"
                           : "bus disconnected");
      consume();
    }
    teardown();
  }
};

BusSource::BusSource(BusSettings settings, TickHub& hub)
    : impl_(std::make_unique<Impl>(std::move(settings), hub)) {
  Impl* i = impl_.get();
  natsOptions_Create(&i->opts);
  natsOptions_SetURL(i->opts, i->settings.url.c_str());
  // -1 sets no limit on reconnect attempts, which come 1000 ms apart. This serves a connection
  // that was made once; a first connect that fails is retried by run().
  natsOptions_SetMaxReconnect(i->opts, -1);
  natsOptions_SetReconnectWait(i->opts, 1000);
  i->thread = std::thread([i] { i->run(); });
}

BusSource::~BusSource() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->thread.join();
  natsOptions_Destroy(impl_->opts);
}

}  // namespace ticks
