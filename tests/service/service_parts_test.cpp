// The service's parts that need no server: subject tokens, the JSON of records, the spill
// file (a crash's torn entry, a full file, a planted symlink or FIFO), the [nats] table and
// the remembered answers of commands.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "bus_settings.hpp"
#include "commands.hpp"
#include "record_json.hpp"
#include "spill_file.hpp"
#include "subject.hpp"
#include "test_support.hpp"

namespace fix::test {
namespace {

using service::BusMessage;

// Each character a token cannot hold becomes one underscore, so "a*b>c" keeps its length. An empty
// name becomes "_", because a subject may not have an empty token. Bytes of UTF-8 letters pass
// unchanged.
TEST(SubjectToken, ReplacesWhatASubjectCannotHold) {
  const std::pair<std::string, std::string> cases[] = {
      {"XAUUSD", "XAUUSD"},
      {"EUR.USD", "EUR_USD"},
      {"a*b>c", "a_b_c"},
      {"a b\tc", "a_b_c"},
      {"", "_"},
      {std::string("x\x01y\x7f", 4), "x_y_"},
      {"ÄÖ", "ÄÖ"},
  };
  for (const auto& [raw, token] : cases) EXPECT_EQ(service::subjectToken(raw), token) << raw;
}

TEST(RecordJson, CarriesOriginDecimalsAsTextAndTimesWithTheirUnit) {
  MarketData q;
  q.Symbol = "XAU.USD";
  q.Bid = 2650.4;
  // In doubles this sum is 0.30000000000000004, not 0.3. The text must keep all those digits so
  // that a reader gets the same double back.
  q.Ask = 0.1 + 0.2;
  q.BidSize = 1;
  q.MDReqID = "MD1";
  // As a count of nanoseconds this is above 2^53, so a detour through a double would change its
  // last digits.
  q.Timestamp = WallTime(std::chrono::nanoseconds(1'700'000'000'123'456'789));
  // Only the subject gets its names made into tokens. The Msg-Id keeps "LP 1" as it is, since
  // sessions "LP 1" and "LP.1" would both turn into "LP_1" and their ids could clash.
  const BusMessage m = service::encodeRecord("fixgw", "LP 1", Record(q), 42, 3);
  EXPECT_EQ(m.subject, "fixgw.LP_1.md.XAU_USD");
  EXPECT_EQ(m.msgId, "LP 1:42:3");
  EXPECT_TRUE(m.marketData);
  // The whole text is compared, which fixes the order of the keys as well. `AskSize` was not set
  // and still appears, as "0".
  EXPECT_EQ(m.payload,
            R"({"schema":1,"kind":"md","session":"LP 1","inSeq":42,"idx":3,"symbol":"XAU.USD",)"
            R"("bid":"2650.4","ask":"0.30000000000000004","bidSize":"1","askSize":"0",)"
            R"("mdReqID":"MD1","timeNs":1700000000123456789})");

  ExecutionReport er;
  er.ClOrdID = "C1";
  er.ExecType = "FILLED";
  er.LastPx = 1.085;
  const BusMessage e = service::encodeRecord("gw", "S", Record(er), 7, 0);
  EXPECT_EQ(e.subject, "gw.S.exec");
  EXPECT_FALSE(e.marketData);
  const auto j = nlohmann::json::parse(e.payload);
  EXPECT_EQ(j["kind"], "exec");
  EXPECT_EQ(j["lastPx"], "1.085");
  // The report was given no transaction time, yet the key must be there.
  EXPECT_TRUE(j.contains("transactTimeNs"));

  // The word "event" stands where a record's id has its inSeq, and the last argument takes the
  // place of idx.
  const BusMessage ev = service::encodeEvent("fixgw", "S", "logout", "bye", 99);
  EXPECT_EQ(ev.subject, "fixgw.S.event");
  EXPECT_EQ(ev.msgId, "S:event:99");
  EXPECT_EQ(nlohmann::json::parse(ev.payload)["type"], "logout");
}

// With a single-digit index each message has the same size, which the arithmetic of the full-file
// test relies on.
std::vector<BusMessage> messages(int n) {
  std::vector<BusMessage> out;
  for (int i = 0; i < n; ++i)
    out.push_back(
        {"fixgw.S.exec", "S:" + std::to_string(i) + ":0", "{\"n\":" + std::to_string(i) + "}"});
  return out;
}

// Joins id and payload, so that a comparison covers the content too. A failed read is reported and
// gives an empty list.
std::vector<std::string> idsIn(const service::SpillFile& f) {
  int64_t next = 0;
  Result<std::vector<BusMessage>> r = f.read(0, 1000, next);
  EXPECT_FALSE(r.err) << r.err.message();
  std::vector<std::string> ids;
  if (!r.err)
    for (const auto& m : *r.value) ids.push_back(m.msgId + " " + m.payload);
  return ids;
}

TEST(SpillFile, KeepsWholeEntriesAcrossAReopenAndDropsATornOne) {
  TempDir dir;
  const std::string path = dir.file("S.spill");
  {
    // The inner scope ends this object before the file is damaged from outside, so the later
    // `open` starts from what is on disk.
    service::SpillFile f;
    ASSERT_FALSE(f.open(path, 1 << 20));
    Result<size_t> n = f.append(messages(3));
    ASSERT_FALSE(n.err);
    EXPECT_EQ(*n.value, 3u);
  }
  // A crash in the middle of the next entry's write.
  const std::string whole = readFile(path);
  {
    // By the layout in the next test an entry is 40 bytes, so three make 120. The 11 added bytes
    // are an entry's 8-byte header and 3 of its 8 bytes of lengths: a start with no end, to be cut
    // off again.
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << whole.substr(0, 11);
  }
  // The capture must exist before `open`, which logs the dropped bytes.
  LogCapture log;
  service::SpillFile f;
  ASSERT_FALSE(f.open(path, 1 << 20));
  EXPECT_TRUE(log.contains("dropping 11 bytes behind its last whole entry")) << log.dump();
  EXPECT_EQ(idsIn(f),
            (std::vector<std::string>{"S:0:0 {\"n\":0}", "S:1:0 {\"n\":1}", "S:2:0 {\"n\":2}"}));
  ASSERT_FALSE(f.clear());
  EXPECT_EQ(f.size(), 0);
  EXPECT_TRUE(idsIn(f).empty());
}

TEST(SpillFile, AFullFileTakesWhatFitsAndNoMore) {
  TempDir dir;
  service::SpillFile f;
  // "fixgw.S.exec" has 12 characters, "S:0:0" 5 and the payload 7, which makes 40 with the 16
  // bytes in front. The limit is then 85: two entries end at 80, a third would end at 120.
  const int64_t oneEntry = 8 + 8 + 12 + 5 + 7;  // header, lengths, subject, id, payload
  ASSERT_FALSE(f.open(dir.file("S.spill"), 2 * oneEntry + 5));
  Result<size_t> n = f.append(messages(3));
  ASSERT_FALSE(n.err);
  EXPECT_EQ(*n.value, 2u);
  // Only 5 bytes are left below the limit. A full file is no error: `append` reports how many
  // messages it took, here none, and the caller must look at that count.
  Result<size_t> more = f.append(messages(3), 2);
  ASSERT_FALSE(more.err);
  EXPECT_EQ(*more.value, 0u);
  EXPECT_EQ(f.size(), 2 * oneEntry);
}

TEST(SpillFile, RefusesASymlinkOrAFifo) {
  TempDir dir;
  writeFile(dir.file("target"), "x");
  ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("link.spill").c_str()), 0);
  // Opening a FIFO can block until its other end is opened, so a refusal must also come without
  // hanging.
  ASSERT_EQ(::mkfifo(dir.file("fifo.spill").c_str(), 0600), 0);
  for (const char* name : {"link.spill", "fifo.spill"}) {
    service::SpillFile f;
    EXPECT_TRUE(f.open(dir.file(name), 1 << 20)) << name;
  }
  // The refused `open` must not have emptied or written the file behind the link.
  EXPECT_EQ(readFile(dir.file("target")), "x");
}

struct SettingsCase {
  std::string nats;
  std::string error;  // empty: accepted
};

TEST(ServiceSettings, ReadsTheNatsTableAndNamesWhatIsWrong) {
  const SettingsCase cases[] = {
      {"servers = [\"nats://10.0.0.1:4222\"]\nreplicas = 3\npassword_env = \"NATS_PW\"\n", ""},
      {"replicas = 0\n", ":2: nats.replicas: expected an integer from 1 to 5"},
      {"stream = \"X\"\n", ":2: nats.stream: unknown key"},
      {"token_env = \"UNSET_VAR\"\n", "nats.token_env: variable UNSET_VAR is not set"},
      {"subject_prefix = \"a.*\"\n", "nats.subject_prefix: expected subject tokens"},
      {"md_stream = \"S\"\nexec_stream = \"S\"\n", "nats.exec_stream: the two streams"},
  };
  for (const SettingsCase& c : cases) {
    TempDir dir;
    writeFile(dir.file("g.toml"), "[nats]\n" + c.nats);
    Result<service::ServiceSettings> s = service::loadServiceSettings(
        dir.file("g.toml"), mapEnv({{"NATS_PW", "secret-pw"}}), "/var/store");
    if (c.error.empty()) {
      ASSERT_FALSE(s.err) << s.err.message();
      // These values belong to the one accepted case; another accepted case would need its own
      // expectations. The spill directory is derived from the store path passed in, and the HTTP
      // address is what applies without a [service] table.
      EXPECT_EQ(s.value.get().nats.replicas, 3);
      EXPECT_EQ(s.value.get().nats.password, "secret-pw");
      EXPECT_EQ(s.value.get().nats.spillDir, "/var/store/spill");
      EXPECT_EQ(s.value.get().http, "127.0.0.1:9464");
    } else {
      ASSERT_TRUE(s.err) << c.nats;
      EXPECT_NE(s.err.message().find(c.error), std::string::npos) << s.err.message();
    }
  }
}

TEST(ServiceSettings, TheGatewayLeavesTheServiceTablesAloneAndStillRefusesOthers) {
  TempDir dir;
  const std::string session =
      "[session.A]\nhost = \"h\"\nport = 1\nsender_comp_id = \"A\"\ntarget_comp_id = \"B\"\n";
  writeFile(dir.file("ok.toml"), "[nats]\nreplicas = 1\n[service]\nhttp = \"\"\n" + session);
  writeFile(dir.file("bad.toml"), "[natz]\n" + session);
  const Result<GatewayConfig> ok =
      loadSettingsFile(dir.file("ok.toml"), mapEnv({}), service::serviceTables());
  EXPECT_FALSE(ok.err) << ok.err.message();
  // The same file is refused when the caller does not name the service's tables, so it is the list
  // that lets them through, not a general tolerance of unknown tables. The misspelt [natz] fails
  // even with the list.
  EXPECT_TRUE(loadSettingsFile(dir.file("ok.toml"), mapEnv({})).err);
  EXPECT_TRUE(loadSettingsFile(dir.file("bad.toml"), mapEnv({}), service::serviceTables()).err);
}

// Remembering "a" again neither replaces its answer nor makes it younger. So "c", the third key in
// a cache of two, pushes out "a"; had the repeat renewed it, "b" would have gone instead.
TEST(AnswerCache, ForgetsTheOldestBeyondItsBound) {
  service::AnswerCache cache(2);
  cache.remember("a", "1");
  cache.remember("b", "2");
  cache.remember("a", "other");  // the first answer stays
  cache.remember("c", "3");
  EXPECT_EQ(cache.find("a"), nullptr);
  ASSERT_NE(cache.find("b"), nullptr);
  EXPECT_EQ(*cache.find("b"), "2");
  EXPECT_EQ(*cache.find("c"), "3");
}

}  // namespace
}  // namespace fix::test
