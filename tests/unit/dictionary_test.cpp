// Data dictionaries: what a file gives, the files that are refused, and a table of invalid
// messages with the reason each gets, beside valid ones that pass.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dictionary/dictionary.hpp"
#include "test_support.hpp"

namespace fix {
namespace {

using test::soh;

// Writes small XML dictionaries to files, loads them, and checks raw messages against the result.
// Rows in a table hold a MsgType with its body fields; a loop wraps them in a header and trailer,
// runs validateMessage, and compares the reason and tag of the violation with the expected ones.
// Three tests share one fixture: one validates against a single dictionary, one loads files that
// must be refused, and one pairs a transport dictionary with an application one. The XML texts and
// the tables depend on each other, so a change to a field's type, values or required flag can
// change the expected reason.
constexpr const char* kDictionary = R"(<fix type="FIX" major="4" minor="4" servicepack="0">
 <header>
  <field name="BeginString" required="Y"/><field name="BodyLength" required="Y"/>
  <field name="MsgType" required="Y"/><field name="SenderCompID" required="Y"/>
  <field name="TargetCompID" required="Y"/><field name="MsgSeqNum" required="Y"/>
  <field name="PossDupFlag" required="N"/><field name="SendingTime" required="Y"/>
 </header>
 <trailer><field name="CheckSum" required="Y"/></trailer>
 <messages>
  <message name="Heartbeat" msgtype="0" msgcat="admin"><field name="TestReqID" required="N"/></message>
  <message name="News" msgtype="B" msgcat="app">
   <field name="Headline" required="Y"/>
   <group name="LinesOfText" required="Y"><field name="Text" required="Y"/></group>
   <component name="Instrument" required="N"/>
  </message>
  <message name="NewOrderSingle" msgtype="D" msgcat="app">
   <field name="ClOrdID" required="Y"/>
   <component name="Instrument" required="Y"/>
   <field name="Side" required="Y"/><field name="TransactTime" required="Y"/>
   <field name="OrderQty" required="N"/><field name="Price" required="N"/>
  </message>
 </messages>
 <components>
  <component name="Instrument">
   <field name="Symbol" required="Y"/>
   <group name="NoSecurityAltID" required="N">
    <field name="SecurityAltID" required="Y"/><field name="SecurityAltIDSource" required="N"/>
   </group>
  </component>
 </components>
 <fields>
  <field number="8" name="BeginString" type="STRING"/>
  <field number="9" name="BodyLength" type="LENGTH"/>
  <field number="10" name="CheckSum" type="STRING"/>
  <field number="11" name="ClOrdID" type="STRING"/>
  <field number="34" name="MsgSeqNum" type="SEQNUM"/>
  <field number="35" name="MsgType" type="STRING"/>
  <field number="38" name="OrderQty" type="QTY"/>
  <field number="43" name="PossDupFlag" type="BOOLEAN"/>
  <field number="44" name="Price" type="PRICE"/>
  <field number="49" name="SenderCompID" type="STRING"/>
  <field number="52" name="SendingTime" type="UTCTIMESTAMP"/>
  <field number="54" name="Side" type="CHAR"><value enum="1" description="BUY"/><value enum="2" description="SELL"/></field>
  <field number="55" name="Symbol" type="STRING"/>
  <field number="56" name="TargetCompID" type="STRING"/>
  <field number="58" name="Text" type="STRING"/>
  <field number="60" name="TransactTime" type="UTCTIMESTAMP"/>
  <field number="112" name="TestReqID" type="STRING"/>
  <field number="148" name="Headline" type="STRING"/>
  <field number="33" name="LinesOfText" type="NUMINGROUP"/>
  <field number="454" name="NoSecurityAltID" type="NUMINGROUP"/>
  <field number="455" name="SecurityAltID" type="STRING"/>
  <field number="456" name="SecurityAltIDSource" type="STRING"/>
 </fields>
</fix>
)";

// GoogleTest builds a new fixture object for each test, so a test cannot pick up a dictionary file
// through another test's dir.
class Dictionaries : public ::testing::Test {
 protected:
  // Goes through a real file because Dictionary::load takes a path. The file name is the same for
  // each call, so a test that needs a second file beside this one has to write it under another
  // name.
  std::shared_ptr<const Dictionary> load(const std::string& xml) {
    const std::string path = dir.file("FIX44.xml");
    test::writeFile(path, xml);
    Result<std::shared_ptr<const Dictionary>> d = Dictionary::load(path);
    // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and
    // cannot be used in a function that returns one.
    EXPECT_FALSE(d.err) << d.err.message();
    // A failed load comes back as null, with value left untouched; callers must ASSERT on the
    // pointer before they dereference it.
    return d.err ? nullptr : *d.value;
  }
  test::TempDir dir;
};

TEST_F(Dictionaries, InvalidMessagesGetTheStandardsReason) {
  std::shared_ptr<const Dictionary> d = load(kDictionary);
  ASSERT_TRUE(d);
  // The root element carries type FIX, major 4 and minor 4, which together read FIX.4.4; the
  // servicepack of 0 leaves no trace in the string.
  EXPECT_EQ(d->beginString(), "FIX.4.4");
  struct Case {
    std::string what;
    std::string body;  // after the header's 35, '|' for SOH
    // Empty means the message must pass. It has to be optional because 0 is itself a reason, the
    // one expected for tags the dictionary does not know.
    std::optional<int> reason;
    // Compared only when a violation is found, so valid rows leave it out. The row with the tag 4x
    // expects 0 here, as there is no number to report.
    int refTag = 0;
  };
  // Holds the four fields a NewOrderSingle must have: 11, 54 and 60 directly, and 55 through the
  // Instrument component. A row that appends to it therefore has one thing wrong at most. The
  // final '|' is needed so that the next field can follow.
  const std::string order = "11=C1|55=XAUUSD|54=1|60=20260101-10:00:00.000|";
  // Near misses keep the reasons apart. Side 54=12 fails as a CHAR with reason 6, while 54=7 is a
  // well-formed CHAR outside the values 1 and 2 and gets 5. Group faults name the count field:
  // 33=3 and 33=1 over two 58 entries both give 16 with tag 33, and an entry that starts with 456
  // instead of its required 455 gives 16 with tag 454.
  const std::vector<Case> cases = {
      {"a valid order", "D|" + order + "38=1.5|44=2650|", std::nullopt},
      {"a valid order with an instrument group",
       "D|11=C1|55=XAUUSD|454=2|455=A|456=4|455=B|54=2|60=20260101-10:00:00|", std::nullopt},
      {"valid news", "B|148=Gold|33=2|58=one|58=two|", std::nullopt},
      {"a heartbeat with an optional header field", "0|", std::nullopt},
      {"an unknown MsgType", "ZZ|58=x|", 11, 35},
      {"a tag that is not a number", "D|" + order + "4x=1|", 0, 0},
      {"a tag the dictionary does not know", "D|" + order + "9999=1|", 0, 9999},
      {"a field without a value", "D|11=|55=XAUUSD|54=1|60=20260101-10:00:00|", 4, 11},
      {"a price that is not a number", "D|" + order + "44=12a|", 6, 44},
      {"a timestamp that is not one", "D|11=C1|55=X|54=1|60=yesterday|", 6, 60},
      {"a CHAR of two characters", "D|11=C1|55=X|54=12|60=20260101-10:00:00|", 6, 54},
      {"a side outside its values", "D|11=C1|55=X|54=7|60=20260101-10:00:00|", 5, 54},
      {"a required field missing", "D|11=C1|55=X|60=20260101-10:00:00|", 1, 54},
      {"a required field of a required component missing", "D|11=C1|54=1|60=20260101-10:00:00|", 1,
       55},
      {"a field of another message", "D|" + order + "148=x|", 2, 148},
      {"a field twice", "D|" + order + "38=1|38=2|", 13, 38},
      {"a group count that is too high", "B|148=Gold|33=3|58=one|58=two|", 16, 33},
      {"a group count that is too low", "B|148=Gold|33=1|58=one|58=two|", 16, 33},
      {"a required group missing", "B|148=Gold|", 1, 33},
      {"a required field of a group entry missing",
       "D|11=C1|55=X|454=1|456=4|54=1|60=20260101-10:00:00|", 16, 454},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Splits the row at its first '|': "B|148=Gold|" becomes 35=B, then the header fields, then
    // 148=Gold. A row must have that '|' even when its body is empty, since without it find gives
    // npos, npos + 1 wraps to 0, and the whole text is appended again. The fixed 9=5 and 10=000
    // are not computed from the message; valid rows pass with them, so this check covers fields
    // and not framing.
    const std::string msg = soh("8=FIX.4.4|9=5|35=" + c.body.substr(0, c.body.find('|')) +
                                "|49=ORLEQ|56=ORLEQ2|34=2|52=20260101-10:00:00.000|" +
                                c.body.substr(c.body.find('|') + 1) + "10=000|");
    std::optional<Violation> v = validateMessage(*d, MessageView(msg));
    // ASSERT ends the test at the first row where one side has a violation and the other does not.
    // Past it both are set or both are empty, so dereferencing c.reason under if (v) is sound.
    ASSERT_EQ(v.has_value(), c.reason.has_value()) << (v ? v->text : "valid");
    if (v) {
      EXPECT_EQ(v->reason, *c.reason) << v->text;
      EXPECT_EQ(v->refTag, c.refTag) << v->text;
    }
  }
  // A header field among the body's is out of order.
  const std::string late =
      soh("8=FIX.4.4|9=5|35=0|49=ORLEQ|56=ORLEQ2|52=20260101-10:00:00.000|112=t|34=2|10=000|");
  // 112 belongs to the Heartbeat's body, so 34 after it comes too late. All required header fields
  // are present, which leaves the order as the sole fault: the answer is 14 for tag 34, not 1 for
  // a missing field.
  std::optional<Violation> v = validateMessage(*d, MessageView(late));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->reason, 14);
  EXPECT_EQ(v->refTag, 34);
}

TEST_F(Dictionaries, BrokenFilesAreRefusedWithWhy) {
  struct Case {
    std::string what;
    std::string xml;
    std::string error;  // within the message
  };
  // The error texts are fragments, so the wording around them may change, but the name of the
  // offending message, field or component must stay in. In the nesting row component A contains
  // itself, so expanding it would have no end; loading has to stop with an error instead.
  const std::vector<Case> cases = {
      {"not XML", "<fix><fields>", "at byte"},
      {"not a dictionary", "<other/>", "not a FIX dictionary"},
      {"a message with an unknown field",
       "<fix><messages><message name='M' msgtype='U1'><field name='Nope' required='Y'/></message>"
       "</messages><fields/></fix>",
       "message M: unknown field Nope"},
      {"an unknown component",
       "<fix><messages><message name='M' msgtype='U1'><component name='C'/></message></messages>"
       "</fix>",
       "unknown component C"},
      {"components that contain each other",
       "<fix><messages><message name='M' msgtype='U1'><component name='A'/></message></messages>"
       "<components><component name='A'><component name='A'/></component></components></fix>",
       "nested too deep"},
      {"a field without a number", "<fix><fields><field name='X' type='INT'/></fields></fix>",
       "field X: needs a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one path, so each write must replace the content of the row before it.
    const std::string path = dir.file("broken.xml");
    test::writeFile(path, c.xml);
    Result<std::shared_ptr<const Dictionary>> d = Dictionary::load(path);
    // The code and message below mean something only when there is an error, so a file that loads
    // by mistake ends the test here.
    ASSERT_TRUE(d.err);
    EXPECT_EQ(d.err.code(), ErrorCode::kConfiguration);
    EXPECT_NE(d.err.message().find(c.error), std::string::npos) << d.err.message();
  }
  // No row writes this name, so the path does not exist. Just the presence of an error is checked,
  // not its code or text.
  EXPECT_TRUE(Dictionary::load(dir.file("missing.xml")).err);
}

// A FIXT.1.1 session's two dictionaries: the transport's header, trailer and session-level
// messages; the application's messages, whose own header and trailer do not count.
constexpr const char* kTransport = R"(<fix type="FIXT" major="1" minor="1" servicepack="0">
 <header>
  <field name="BeginString" required="Y"/><field name="BodyLength" required="Y"/>
  <field name="MsgType" required="Y"/><field name="ApplVerID" required="N"/>
  <field name="SenderCompID" required="Y"/><field name="TargetCompID" required="Y"/>
  <field name="MsgSeqNum" required="Y"/><field name="SendingTime" required="Y"/>
 </header>
 <trailer><field name="CheckSum" required="Y"/></trailer>
 <messages>
  <message name="Heartbeat" msgtype="0" msgcat="admin"><field name="TestReqID" required="N"/></message>
 </messages>
 <components/>
 <fields>
  <field number="8" name="BeginString" type="STRING"/>
  <field number="9" name="BodyLength" type="LENGTH"/>
  <field number="10" name="CheckSum" type="STRING"/>
  <field number="34" name="MsgSeqNum" type="SEQNUM"/>
  <field number="35" name="MsgType" type="STRING"/>
  <field number="49" name="SenderCompID" type="STRING"/>
  <field number="52" name="SendingTime" type="UTCTIMESTAMP"/>
  <field number="56" name="TargetCompID" type="STRING"/>
  <field number="112" name="TestReqID" type="STRING"/>
  <field number="1128" name="ApplVerID" type="STRING"><value enum="9" description="FIX50SP2"/></field>
 </fields>
</fix>
)";
// Differs from the transport on purpose, so that a lookup in the wrong dictionary shows. Its
// header requires Account, which no test message carries; its TestReqID is an INT where the
// transport has a STRING; and it lists a Logout that the transport lacks.
constexpr const char* kApplication = R"(<fix type="FIX" major="5" minor="0" servicepack="2">
 <header><field name="Account" required="Y"/></header>
 <trailer/>
 <messages>
  <message name="News" msgtype="B" msgcat="app">
   <field name="Headline" required="Y"/>
   <group name="LinesOfText" required="Y"><field name="Text" required="Y"/></group>
  </message>
  <message name="Logout" msgtype="5" msgcat="admin"><field name="Text" required="N"/></message>
 </messages>
 <components/>
 <fields>
  <field number="1" name="Account" type="STRING"/>
  <field number="33" name="LinesOfText" type="NUMINGROUP"/>
  <field number="58" name="Text" type="STRING"/>
  <field number="112" name="TestReqID" type="INT"/>
  <field number="148" name="Headline" type="STRING"/>
 </fields>
</fix>
)";

// The header and the Heartbeat are judged by the transport dictionary, the News body by the
// application one. Each row is built so that consulting the other dictionary would give a
// different verdict.
TEST_F(Dictionaries, TransportAndApplicationEachCheckTheirOwnPart) {
  // Needs its own file name because load() below writes FIX44.xml in the same directory.
  const std::string transportPath = dir.file("FIXT11.xml");
  test::writeFile(transportPath, kTransport);
  Result<std::shared_ptr<const Dictionary>> transport = Dictionary::load(transportPath);
  ASSERT_FALSE(transport.err) << transport.err.message();
  std::shared_ptr<const Dictionary> application = load(kApplication);
  ASSERT_TRUE(application);
  struct Case {
    std::string what;
    // Part of the row here, unlike in the single-dictionary test, because some rows add 1128 in
    // front or leave out 49.
    std::string header;  // after 8, 9 and 35, '|' for SOH
    std::string body;    // after the header's 35, '|' for SOH
    std::optional<int> reason;
    int refTag = 0;
  };
  const std::string header = "49=ORLEQ|56=ORLEQ2|34=2|52=20260101-10:00:00.000|";
  // 148 in a Heartbeat gives 0, an unknown tag, since the transport does not define it; in the
  // single-dictionary test 148 in an order gives 2, because that dictionary knows the field but
  // not for that message. Likewise 112=abc passes only as the transport's STRING, and type 5 gives
  // 11 although the application lists it.
  const std::vector<Case> cases = {
      {"news without the Account its dictionary's header wants: the header is the transport's",
       header, "B|148=Gold|33=1|58=one|", std::nullopt},
      {"news of the default version, said", "1128=9|" + header, "B|148=Gold|33=1|58=one|",
       std::nullopt},
      {"an ApplVerID outside the transport's values", "1128=4|" + header, "B|148=Gold|33=1|58=one|",
       5, 1128},
      {"a heartbeat, the transport's, whose TestReqID is text", header, "0|112=abc|", std::nullopt},
      {"news without its required field", header, "B|33=1|58=one|", 1, 148},
      {"news without a header field the transport requires",
       "56=ORLEQ2|34=2|52=20260101-10:00:00.000|", "B|148=Gold|33=1|58=one|", 1, 49},
      {"a session-level type only the application has", header, "5|58=bye|", 11, 35},
      {"a session-level message with an application field", header, "0|148=x|", 0, 148},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The row's type goes into 35, its header follows, then the rest of its body: "0|112=abc|"
    // ends as 35=0, 49 to 52, 112=abc, 10=000. As above, the body needs a '|' after the type.
    const std::string msg = soh("8=FIXT.1.1|9=5|35=" + c.body.substr(0, c.body.find('|')) + "|" +
                                c.header + c.body.substr(c.body.find('|') + 1) + "10=000|");
    // The transport comes first and the application second; swapping them compiles but changes the
    // verdicts. The double dereference goes through the result's value to the shared pointer, then
    // to the dictionary.
    std::optional<Violation> v = validateMessage(**transport.value, *application, MessageView(msg));
    ASSERT_EQ(v.has_value(), c.reason.has_value()) << (v ? v->text : "valid");
    if (v) {
      EXPECT_EQ(v->reason, *c.reason) << v->text;
      EXPECT_EQ(v->refTag, c.refTag) << v->text;
    }
  }
}

}  // namespace
}  // namespace fix
