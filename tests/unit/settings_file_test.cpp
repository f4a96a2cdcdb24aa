// Sessions from a settings file: what a good file gives, and a table of broken files, each
// refused with the file, the line and the key.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "fixgw/gateway.hpp"
#include "fixgw/session_config.hpp"
#include "test_support.hpp"

namespace fix {
namespace {

using namespace std::chrono_literals;

// Runs the settings loader and the gateway on small files written by the tests, and checks both
// what a good file gives and how a bad one is refused. Each test builds its text, the fixture
// writes it as gateway.toml in a temporary directory, and the environment comes from a map, so
// that password and store variables are set by the test itself. Good files are checked session by
// session, looked up by ID. Bad ones are checked by the start of the error message or a part of
// it, which ties the wording, the line number and the dotted key to these tests.
class SettingsFile : public ::testing::Test {
 protected:
  // Uses the same path on every call, so a test has one settings file at a time; the path is
  // returned because error messages begin with it.
  std::string write(const std::string& text) {
    const std::string path = dir.file("gateway.toml");
    test::writeFile(path, text);
    return path;
  }
  // For tests that need only the result. A test that compares the path in the message calls
  // write() and loadSettingsFile() itself.
  Result<GatewayConfig> load(const std::string& text, std::map<std::string, std::string> env = {}) {
    return loadSettingsFile(write(text), test::mapEnv(std::move(env)));
  }
  // The pointer leads into `c.sessions`, so it is good only while that config lives and is
  // unchanged. ProtocolKeys assigns a new result to `c` again and again, and therefore looks the
  // session up afresh for each check. An absent ID gives nullptr.
  static const SessionConfig* find(const GatewayConfig& c, const std::string& id) {
    for (const SessionConfig& s : c.sessions)
      if (s.ID == id) return &s;
    return nullptr;
  }

  test::TempDir dir;
  // Belongs to the fixture, so it is in place before the test body runs and can be asked
  // afterwards what was logged.
  test::LogCapture log;
};

TEST_F(SettingsFile, SessionsOverDefaults) {
  Result<GatewayConfig> c = load(R"(
store_dir = "/var/lib/fix"

[default]
host = "10.0.0.5"
port = 9880
target_comp_id = "VENUE"
reconnect = true

[session.MY_LP]
name = "My LP"
sender_comp_id = "BROKER1"
username = "broker"
password_env = "MY_LP_PASSWORD"
heartbeat_interval = 20
reconnect_interval = "250ms"
order_resend_max_age = "2m"
schedule_start = "17:05"
schedule_end = "17:00"
schedule_days = ["Sun", "Mon", "Tue", "Wed", "Thu"]
schedule_timezone = "America/New_York"

[session.OTHER]
host = "fix.other.example"
port = 443
sender_comp_id = "BROKER2"
target_comp_id = "OTHER"
ssl = true
tls_ca_file = "/etc/fix/ca.pem"
tls_server_name = "fix.other.example"
use_proxy = true
proxy_type = "socks5"
proxy_host = "proxy.local"
proxy_port = 1080
store_dir = "/var/lib/fix/other"
reconnect = false

[session.ORLEQ2]
port = 12999
)",
                                 {{"MY_LP_PASSWORD", "s3cret"}, {"ORLEQ_HOST", "orleq.example"}});
  // ASSERT, not EXPECT: the next line dereferences the value, which a refused file need not have.
  ASSERT_FALSE(c.err) << c.err.message();
  const GatewayConfig& config = *c.value;
  EXPECT_EQ(config.storeDir, "/var/lib/fix");
  ASSERT_EQ(config.sessions.size(), 3u);

  const SessionConfig* lp = find(config, "MY_LP");
  ASSERT_NE(lp, nullptr);
  EXPECT_EQ(lp->Name, "My LP");
  // MY_LP has no host, port or target_comp_id of its own; all three come from [default].
  EXPECT_EQ(lp->Host, "10.0.0.5");
  EXPECT_EQ(lp->Port, 9880);
  EXPECT_EQ(lp->SenderCompID, "BROKER1");
  EXPECT_EQ(lp->TargetCompID, "VENUE");
  // The value of the variable that password_env names, not the name written in the file.
  EXPECT_EQ(lp->Password, "s3cret");
  // A bare integer is taken as seconds here, while the text durations below carry their unit.
  EXPECT_EQ(lp->HeartbeatInterval, std::optional<std::chrono::seconds>(20s));
  EXPECT_TRUE(lp->Supervision.Enabled);
  EXPECT_EQ(lp->Supervision.ReconnectInterval, 250ms);
  EXPECT_EQ(lp->OrderResendMaxAge, std::optional<std::chrono::milliseconds>(2min));
  ASSERT_TRUE(lp->Supervision.Schedule.has_value());
  // Times of day are durations since midnight: "17:05" is 17 h + 5 min, or 1025 minutes. The end,
  // 17:00, is earlier than the start, and the file is still accepted.
  EXPECT_EQ(lp->Supervision.Schedule->StartTime, 17h + 5min);
  EXPECT_EQ(lp->Supervision.Schedule->Days.size(), 5u);
  // The top-level store_dir stays in config.storeDir and is not copied into the sessions; only a
  // session's own store_dir, as in OTHER, fills this field.
  EXPECT_TRUE(lp->StoreDir.empty());

  const SessionConfig* other = find(config, "OTHER");
  ASSERT_NE(other, nullptr);
  // Without a name key, a session that is not built in is named after its ID.
  EXPECT_EQ(other->Name, "OTHER");
  EXPECT_TRUE(other->SSL);
  EXPECT_EQ(other->TLSCAFile, "/etc/fix/ca.pem");
  EXPECT_FALSE(other->OrderResendMaxAge);  // every order is resent
  EXPECT_EQ(other->TLSServerName, "fix.other.example");
  EXPECT_EQ(other->ProxyType, "socks5");
  EXPECT_EQ(other->ProxyPort, 1080);
  EXPECT_EQ(other->StoreDir, "/var/lib/fix/other");
  // The session's own false wins over the [default]'s true.
  EXPECT_FALSE(other->Supervision.Enabled);

  // A built-in ID starts from the built-in session (and its variables), then the file's keys.
  const SessionConfig* orleq = find(config, "ORLEQ2");
  ASSERT_NE(orleq, nullptr);
  // No name in the file, yet not the ID either: the built-in session supplies it.
  EXPECT_EQ(orleq->Name, "ORLEQ Market Data Feed");
  EXPECT_EQ(orleq->SenderCompID, "ORLEQ2");
  // Three layers meet here: the session's 12999 beats the [default]'s 9880, which in turn goes
  // over the built-in's port.
  EXPECT_EQ(orleq->Port, 12999);
  EXPECT_EQ(orleq->Host, "10.0.0.5");  // the file's [default] over the built-in's host
}

TEST_F(SettingsFile, BrokenFilesNameTheLineAndTheKey) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // after "<path>:"
  };
  const std::string lp =
      "[session.LP]\nhost = \"h\"\nport = 1\nsender_comp_id = \"S\"\ntarget_comp_id = \"T\"\n";
  // A wrong value is reported at its own line, a missing key at the line of its [session.LP]
  // header, hence the 1. A file without sessions has no line to name. Some texts also lack
  // required keys, such as "port as text", which has no sender: they fix that the bad value is
  // reported before the missing key. Likewise "password twice" names a variable that is not set,
  // but the conflict is what gets reported.
  const Case cases[] = {
      {"not TOML", "[session.LP\nhost = 1\n", "1: "},
      {"no sessions", "[default]\nhost = \"h\"\n", " no [session.<ID>] table"},
      {"unknown top-level key", "stor_dir = \"x\"\n" + lp, "1: stor_dir: unknown key"},
      {"unknown session key", lp + "hots = \"x\"\n", "6: session.LP.hots: unknown key"},
      {"unknown default key", "[default]\nprot = 1\n" + lp, "2: default.prot: unknown key"},
      {"port out of range", lp + "proxy_port = 70000\n",
       "6: session.LP.proxy_port: expected an integer from 1 to 65535"},
      {"port as text", "[session.LP]\nhost = \"h\"\nport = \"9880\"\n",
       "3: session.LP.port: expected an integer from 1 to 65535"},
      {"flag as text", lp + "ssl = \"true\"\n", "6: session.LP.ssl: expected true or false"},
      {"missing sender", "[session.LP]\nhost = \"h\"\nport = 1\ntarget_comp_id = \"T\"\n",
       "1: session.LP.sender_comp_id: missing"},
      {"missing port",
       "[session.LP]\nhost = \"h\"\nsender_comp_id = \"S\"\ntarget_comp_id = \"T\"\n",
       "1: session.LP.port: missing"},
      {"unset password variable", lp + "password_env = \"NO_SUCH_VARIABLE\"\n",
       "6: session.LP.password_env: variable NO_SUCH_VARIABLE is not set"},
      {"password twice", lp + "password = \"a\"\npassword_env = \"B\"\n",
       "7: session.LP.password_env: give password or password_env, not both"},
      {"bad duration", lp + "reconnect_interval = \"soon\"\n",
       "6: session.LP.reconnect_interval: expected a positive duration (250ms, 2s, 1m, 1h)"},
      {"bad order resend age", lp + "order_resend_max_age = 0\n",
       "6: session.LP.order_resend_max_age: expected a positive duration (250ms, 2s, 1m, 1h)"},
      {"schedule without end", lp + "schedule_start = \"09:00\"\n",
       "1: session.LP.schedule_end: missing; a schedule needs a start and an end"},
      {"unknown zone",
       lp + "schedule_start = \"09:00\"\nschedule_end = \"17:00\"\n" +
           "schedule_timezone = \"Mars/Olympus\"\n",
       "6: session.LP.schedule_start: "},
      {"proxy type", lp + "proxy_type = \"socks4\"\n",
       "6: session.LP.proxy_type: expected \"auto\", \"socks5\" or \"http\""},
      {"certificate without key", lp + "tls_cert_file = \"c.pem\"\n",
       "6: session.LP.tls_cert_file: mutual TLS needs both tls_cert_file and tls_key_file"},
      {"SOH in a CompID", "[session.LP]\nhost = \"h\"\nport = 1\nsender_comp_id = \"S\\u0001\"\n",
       "4: session.LP.sender_comp_id: contains a control character that FIX cannot carry"},
      {"session ID with a slash", "[session.\"a/b\"]\nhost = \"h\"\n",
       "1: session.a/b: a session ID names its files: no slashes, not . or .."},
  };
  for (const Case& c : cases) {
    // Names the table entry in a failure, since all entries share the same assertions.
    SCOPED_TRACE(c.name);
    const std::string path = write(c.text);
    // With an empty map no variable is set, whatever the environment of the test run holds.
    Result<GatewayConfig> r = loadSettingsFile(path, test::mapEnv({}));
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.code(), ErrorCode::kConfiguration);
    // rfind with position 0 can match only at the start, so this is a prefix test. Entries that
    // end in ": " leave the rest of the reason open.
    EXPECT_EQ(r.err.message().rfind(path + ":" + c.error, 0), 0u) << r.err.message();
  }
}

// A password never appears in an error or the log, whatever goes wrong next to it.
TEST_F(SettingsFile, PasswordsAreNeverShown) {
  // The password itself is valid; the refusal comes from proxy_type on the line after it, when the
  // password has already been written next to the fault.
  Result<GatewayConfig> r = load(
      "[session.LP]\nhost = \"h\"\nport = 1\nsender_comp_id = \"S\"\ntarget_comp_id = \"T\"\n"
      "password = \"hunter2-secret\"\nproxy_type = \"bad\"\n");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message().find("hunter2"), std::string::npos);
  EXPECT_EQ(log.dump().find("hunter2"), std::string::npos);
}

// A gateway whose FIX_CONFIG file is broken has no sessions and answers every call with the
// file's error; OpenFIXGateway refuses it outright. Without FIX_CONFIG, the built-in sessions.
TEST_F(SettingsFile, GatewayRefusesABrokenFile) {
  const std::string path = write("[session.LP]\nhost = 5\n");
  // Construction has no error to return, so the refusal is kept and comes out of Connect().
  auto gw = NewFIXGateway(test::mapEnv({{"FIX_CONFIG", path}, {"FIX_STORE_DIR", dir.path()}}),
                          test::fastTimings());
  Error e = gw->Connect("LP");
  EXPECT_EQ(e.code(), ErrorCode::kConfiguration);
  // Searches anywhere in the message, as Connect() may put words of its own before the file's
  // error.
  EXPECT_NE(e.message().find(path + ":2: session.LP.host: expected a string"), std::string::npos)
      << e.message();
  // Not even the built-in sessions stand in for a broken file.
  EXPECT_TRUE(gw->GetDetailedStatus().empty());
  EXPECT_TRUE(log.contains("[FIX] Settings file refused: " + path + ":2:"));

  // Here the file is named directly, not through FIX_CONFIG.
  Result<std::unique_ptr<FIXGateway>> opened =
      OpenFIXGateway({.settingsFile = path, .env = test::mapEnv({})});
  ASSERT_TRUE(opened.err);
  EXPECT_EQ(opened.err.code(), ErrorCode::kConfiguration);

  Result<std::unique_ptr<FIXGateway>> builtIn = OpenFIXGateway(
      {.env = test::mapEnv({{"FIX_STORE_DIR", dir.path()}}), .timings = test::fastTimings()});
  ASSERT_FALSE(builtIn.err);
  // The number of built-in sessions; it changes when one is added or removed.
  EXPECT_EQ((*builtIn.value)->GetDetailedStatus().size(), 4u);
}

// logon_fields: the venue's own Logon fields, by tag; never a password, nor a field the
// Logon or the session writes itself. And reject_unknown_types, book_depth, dictionary,
// transport_dictionary and validate, off unless asked.
TEST_F(SettingsFile, ProtocolKeys) {
  const std::string lp =
      "[session.LP]\nhost = \"h\"\nport = 1\nsender_comp_id = \"S\"\ntarget_comp_id = \"T\"\n";
  // One forbidden tag refuses the file, although 6001 and 1137 are fine.
  Result<GatewayConfig> c = load(lp + "logon_fields = { 6001 = \"venue\", 1137 = 9, 98 = 0 }\n");
  EXPECT_EQ(c.err.code(), ErrorCode::kConfiguration);  // 98 is the Logon's own
  c = load(lp + "logon_fields = { 6001 = \"venue\", 1137 = 9, 58 = \"hello\" }\n");
  ASSERT_FALSE(c.err) << c.err.message();
  // Sorted by tag number, not in file order or as text: 58 was written last and comes first, where
  // text order would put "1137" before "58". The integer 9 becomes the text "9".
  const std::vector<std::pair<int, std::string>> want = {
      {58, "hello"}, {1137, "9"}, {6001, "venue"}};
  EXPECT_EQ(find(*c.value, "LP")->LogonFields, want);
  EXPECT_FALSE(find(*c.value, "LP")->RejectUnknownTypes);
  c = load(lp + "reject_unknown_types = true\n");
  ASSERT_FALSE(c.err) << c.err.message();
  EXPECT_TRUE(find(*c.value, "LP")->RejectUnknownTypes);
  EXPECT_EQ(find(*c.value, "LP")->BookDepth, 0);
  c = load(lp + "book_depth = 10\n");
  ASSERT_FALSE(c.err) << c.err.message();
  EXPECT_EQ(find(*c.value, "LP")->BookDepth, 10);
  // 0 is what the field holds when the key is left out; writing it out is an error.
  EXPECT_TRUE(load(lp + "book_depth = 0\n").err);

  // begin_string and, for FIXT.1.1 only, default_appl_ver_id by code or by name.
  c = load(lp + "begin_string = \"FIXT.1.1\"\ndefault_appl_ver_id = \"FIX.5.0SP2\"\n");
  ASSERT_FALSE(c.err) << c.err.message();
  EXPECT_EQ(find(*c.value, "LP")->BeginString, "FIXT.1.1");
  // The name FIX.5.0SP2 is stored as its code, 9.
  EXPECT_EQ(find(*c.value, "LP")->DefaultApplVerID, "9");
  // In turn: an unsupported version, FIXT.1.1 without the application version it needs, that
  // version without FIXT.1.1, and a version that is neither a code nor a name.
  for (const char* bad : {"begin_string = \"FIX.4.3\"\n", "begin_string = \"FIXT.1.1\"\n",
                          "default_appl_ver_id = \"9\"\n",
                          "begin_string = \"FIXT.1.1\"\ndefault_appl_ver_id = \"x\"\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(load(lp + bad).err.code(), ErrorCode::kConfiguration);
  }

  // dictionary: beside the settings file when relative; read at once; validate needs one.
  test::writeFile(dir.file("venue.xml"),
                  test::readFile(std::string(GW_TEST_DATA_DIR) + "/FIX44.xml"));
  c = load(lp + "dictionary = \"venue.xml\"\nvalidate = true\n");
  ASSERT_FALSE(c.err) << c.err.message();
  // The field holds the resolved path, not the text of the key.
  EXPECT_EQ(find(*c.value, "LP")->Dictionary, dir.file("venue.xml"));
  EXPECT_TRUE(find(*c.value, "LP")->Validate);
  EXPECT_FALSE(find(*c.value, "LP")->StrictSequence);
  c = load(lp + "strict_sequence = true\n");
  ASSERT_FALSE(c.err) << c.err.message();
  EXPECT_TRUE(find(*c.value, "LP")->StrictSequence);
  c = load(lp + "resend_request_chunk_size = 500\n");
  ASSERT_FALSE(c.err) << c.err.message();
  EXPECT_EQ(find(*c.value, "LP")->ResendRequestChunkSize, 500);
  EXPECT_TRUE(load(lp + "resend_request_chunk_size = 0\n").err);
  c = load(lp + "validate = true\n");
  ASSERT_TRUE(c.err);
  EXPECT_NE(c.err.message().find("session.LP.validate: validation needs a dictionary"),
            std::string::npos);
  // Unclosed XML: the load itself must fail, not a later use of the dictionary.
  test::writeFile(dir.file("broken.xml"), "<fix><fields>");
  c = load(lp + "dictionary = \"broken.xml\"\n");
  ASSERT_TRUE(c.err);
  EXPECT_NE(c.err.message().find("session.LP.dictionary: "), std::string::npos);

  // transport_dictionary: a FIXT.1.1 session's, beside the application's dictionary.
  const std::string fixt =
      lp + "begin_string = \"FIXT.1.1\"\ndefault_appl_ver_id = \"9\"\ndictionary = \"venue.xml\"\n";
  c = load(fixt + "transport_dictionary = \"venue.xml\"\n");
  ASSERT_FALSE(c.err) << c.err.message();
  EXPECT_EQ(find(*c.value, "LP")->TransportDictionary, dir.file("venue.xml"));
  EXPECT_EQ(find(*c.value, "LP")->Dictionary, dir.file("venue.xml"));
  // The first two break a rule between keys and have fixed wording. In the last two the file is
  // malformed or was never written, so only the key is compared.
  const std::pair<std::string, std::string> refusedTransport[] = {
      {lp + "dictionary = \"venue.xml\"\ntransport_dictionary = \"venue.xml\"\n",
       "session.LP.transport_dictionary: only for a FIXT.1.1 session"},
      {lp + "begin_string = \"FIXT.1.1\"\ndefault_appl_ver_id = \"9\"\n"
            "transport_dictionary = \"venue.xml\"\n",
       "session.LP.transport_dictionary: needs dictionary"},
      {fixt + "transport_dictionary = \"broken.xml\"\n", "session.LP.transport_dictionary: "},
      {fixt + "transport_dictionary = \"missing.xml\"\n", "session.LP.transport_dictionary: "},
  };
  for (const auto& [text, error] : refusedTransport) {
    SCOPED_TRACE(text);
    c = load(text);
    ASSERT_TRUE(c.err);
    EXPECT_NE(c.err.message().find(error), std::string::npos) << c.err.message();
  }

  struct Case {
    const char* name;
    std::string line;
    std::string error;  // after "<path>:6: session.LP.logon_fields"
  };
  // Each error continues the key: a fault in one entry adds its tag, as in ".554: ...", while a
  // value that is no table at all goes straight on with ": ". 553 is refused even though this
  // session sets no username.
  const Case cases[] = {
      {"not a table", "logon_fields = [1137]", ": expected a table of tags and values"},
      {"not a tag", "logon_fields = { abc = \"x\" }", ".abc: expected a FIX tag"},
      {"tag 0", "logon_fields = { 0 = \"x\" }", ".0: expected a FIX tag"},
      {"a password", "logon_fields = { 554 = \"hunter2-secret\" }",
       ".554: a password does not go here; give password or password_env"},
      {"a new password", "logon_fields = { 925 = \"hunter2-secret\" }",
       ".925: a password does not go here"},
      {"the session's CompID", "logon_fields = { 49 = \"X\" }", ".49: written by the Logon itself"},
      {"the user name", "logon_fields = { 553 = \"u\" }", ".553: written by the Logon itself"},
      {"a flag", "logon_fields = { 6001 = true }", ".6001: expected a string or an integer"},
      {"empty", "logon_fields = { 6001 = \"\" }", ".6001: expected a value"},
      {"an SOH", "logon_fields = { 6001 = \"a\\u0001b\" }",
       ".6001: contains a control character that FIX cannot carry"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string path = write(lp + k.line + "\n");
    Result<GatewayConfig> r = loadSettingsFile(path, test::mapEnv({}));
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.message().rfind(path + ":6: session.LP.logon_fields" + k.error, 0), 0u)
        << r.err.message();
    // Checked for every entry, but it matters for 554 and 925, whose refused values are themselves
    // passwords.
    EXPECT_EQ(r.err.message().find("hunter2"), std::string::npos);
  }
}

}  // namespace
}  // namespace fix
