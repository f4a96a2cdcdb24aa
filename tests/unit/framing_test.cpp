// Framing: building, field lookup, validation, splitting a byte stream and the log form.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "test_support.hpp"
#include "text_shape.hpp"
#include "wire/framing.hpp"

namespace fix {
namespace {

using test::soh;

// Byte sum modulo 256, computed independently of the code under test.
int byteSum(std::string_view text) {
  unsigned sum = 0;
  for (unsigned char c : text) sum += c;
  return static_cast<int>(sum % 256);
}

// Frames `body` with an arbitrary declared BodyLength and a correct CheckSum, so that each
// validator can be made to fail on its own.
std::string frameWithLength(std::string_view body, int64_t declaredLength) {
  std::string msg = fmt::format(
      "8=FIX.4.4\x01"
      "9={}\x01",
      declaredLength);
  msg += body;
  msg += fmt::format("10={:03d}\x01", byteSum(msg));
  return msg;
}

// A heartbeat body whose framed byte sum is `target` modulo 256: three filler characters of
// a Text field are raised from '!' until the sum fits (the body length does not change).
std::string bodyWithChecksum(int target) {
  std::string body = soh("35=0|49=SENDER|56=TARGET|34=12|52=20240107-09:05:03.042|58=!!!|");
  const std::string prefix = fmt::format(
      "8=FIX.4.4\x01"
      "9={}\x01",
      body.size());
  int delta = ((target - byteSum(prefix + body)) % 256 + 256) % 256;
  size_t filler = body.find("!!!");
  for (int i = 0; i < 3; ++i) {
    int step = std::min(delta, '~' - '!');
    body[filler + static_cast<size_t>(i)] = static_cast<char>('!' + step);
    delta -= step;
  }
  return body;
}

// ----- building

TEST(BuildMessage, PrefixBodyAndChecksumTrailer) {
  for (int target : {0, 7, 99, 255}) {
    SCOPED_TRACE(target);
    std::string body = bodyWithChecksum(target);
    std::string msg = buildMessage("FIX.4.4", body);
    const std::string prefix = fmt::format(
        "8=FIX.4.4\x01"
        "9={}\x01",
        body.size());
    ASSERT_EQ(msg.substr(0, prefix.size()), prefix);
    EXPECT_EQ(msg.substr(prefix.size(), body.size()), body);
    EXPECT_EQ(msg.substr(prefix.size() + body.size()), fmt::format("10={:03d}\x01", target));
    EXPECT_EQ(calculateChecksum(prefix + body), target);
  }
}

TEST(BuildMessage, BodyIsAppendedUnexamined) {
  // No final SOH and no MsgType: the builder frames what it is given.
  std::string msg = buildMessage("FIX.4.2", "58=x");
  EXPECT_EQ(msg.substr(0, msg.size() - 7),
            "8=FIX.4.2\x01"
            "9=4\x01"
            "58=x");
  std::string empty = buildMessage("FIX.4.4", "");
  EXPECT_EQ(empty.substr(0, 14),
            "8=FIX.4.4\x01"
            "9=0\x01");
  EXPECT_FALSE(validateMessage(empty)) << validateMessage(empty).message();
}

TEST(BuildMessage, EveryBuiltMessageValidates) {
  std::vector<std::string> bodies = {
      soh("35=A|49=ORLEQ2|56=ORLEQ|34=1|52=20240107-09:05:03.042|98=0|108=30|141=Y|553=ORLEQ2|"
          "554=p@ss=word|"),
      soh("35=V|49=ORLEQ2|56=ORLEQ|34=2|52=20240107-09:05:03.042|262=MD_1|263=1|264=1|265=0|"
          "267=2|269=0|269=1|146=1|55=XAUUSD|"),
      soh("35=0|49=A|56=B|34=3|52=20240107-09:05:03.042|58=710=1 and 110=2 and 9=5|"),
      // Bytes above 0x7F count as unsigned in the sum.
      soh("35=0|49=A|56=B|34=4|52=20240107-09:05:03.042|58=\xE2\x82\xAC \xFF\xFE\x80|"),
  };
  // Random bodies: fields with any tag but 9 and 10, values of any byte but SOH.
  std::mt19937 rng(20240107);
  for (int i = 0; i < 300; ++i) {
    std::string body;
    int fields = 1 + static_cast<int>(rng() % 12);
    for (int f = 0; f < fields; ++f) {
      auto tag = 11 + rng() % 989;
      body += std::to_string(tag) + "=";
      int len = static_cast<int>(rng() % 20);
      for (int k = 0; k < len; ++k) body.push_back(static_cast<char>(2 + rng() % 254));
      body.push_back(SOH);
    }
    bodies.push_back(body);
  }
  for (const auto& body : bodies) {
    std::string msg = buildMessage("FIX.4.4", body);
    Error err = validateMessage(msg);
    EXPECT_FALSE(err) << err.message() << " for " << test::bars(msg);
  }
}

// ----- SendingTime

WallTime utc(int y, unsigned mo, unsigned d, std::chrono::nanoseconds sinceMidnight) {
  using namespace std::chrono;
  return time_point_cast<WallClock::duration>(sys_days{year{y} / month{mo} / day{d}} +
                                              sinceMidnight);
}

TEST(SendingTime, FormatTable) {
  using namespace std::chrono;
  struct Case {
    WallTime t;
    const char* want;
  };
  const std::vector<Case> cases = {
      {utc(2024, 1, 7, 9h + 5min + 3s + 42900us), "20240107-09:05:03.042"},
      // Truncated, not rounded: rounding would carry into the next year.
      {utc(1999, 12, 31, 23h + 59min + 59s + 999999999ns), "19991231-23:59:59.999"},
      {utc(1970, 1, 1, 0ns), "19700101-00:00:00.000"},
      {utc(2024, 2, 29, 12h + 500ms), "20240229-12:00:00.500"},
      {utc(2038, 1, 19, 3h + 14min + 8s + 1ms), "20380119-03:14:08.001"},
  };
  for (const auto& c : cases) {
    std::string text = formatSendingTime(c.t);
    EXPECT_EQ(text, c.want);
    EXPECT_EQ(text.size(), 21u);
  }
}

TEST(SendingTime, CurrentTimeIsUtc) {
  std::string before = formatSendingTime(WallClock::now());
  std::string now = currentSendingTime();
  std::string after = formatSendingTime(WallClock::now());
  EXPECT_TRUE(test::hasShape(now, test::kSendingTimeShape)) << now;
  // Fixed width, so text order is time order.
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

// ----- field lookup and field test

TEST(ExtractTag, Table) {
  struct Case {
    const char* msg;  // '|' stands for SOH
    const char* tag;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"8=FIX.4.4|35=0|56=B|34=2|", "6", ""},       // 56=B is not field 6
      {"35=W|710=X|10=123|", "10", "123"},          // 710=X is not field 10
      {"35=AP|721=R|1=ACC|", "1", "ACC"},           // 721=R is not field 1
      {"10=5|1=A|", "1", "A"},                      // "1" followed by "0" is not "1="
      {"35=8|58=first|58=second|", "58", "first"},  // first of duplicates
      {"35=8|58=last", "58", "last"},               // final field without SOH
      {"35=8|58=|10=000|", "58", ""},               // present but empty
      {"35=8|", "35", "8"},                         // field at position 0
      {"135=X|35=Y|", "35", "Y"},                   // 135 is not 35
      {"034=5|34=6|", "34", "6"},                   // tags compare byte for byte
      {"034=5|34=6|", "034", "5"},                  //
      {"58=a=b|", "58", "a=b"},                     // value holding '='
      {"35=8|58", "58", ""},                        // tag text at the end, no '='
      {"", "35", ""},                               // empty message
      {"35=8|55=XAUUSD|", "55", "XAUUSD"},          //
      {"35=8|55=|55=XAUUSD|", "55", ""},            // the first field counts, even empty
      {"35=8|9=12|", "9", "12"},                    //
      {"8=FIX.4.4|9=12|49=9|", "9", "12"},          //
      {"8=FIX.4.4|49=X|9=7|", "9", "7"},            // 49= is not 9=
  };
  for (const auto& c : cases) {
    const std::string msg = soh(c.msg);
    EXPECT_EQ(MessageView(msg).field(c.tag), c.want) << c.msg << " tag " << c.tag;
    // The one-walk lookup finds the same field.
    const FieldTag tags[] = {FieldTag(c.tag), FieldTag("35")};
    std::string_view values[2];
    MessageView(msg).fields(tags, values);
    EXPECT_EQ(values[0], c.want) << c.msg << " tag " << c.tag << " in one walk";
    EXPECT_EQ(values[1], MessageView(msg).field("35")) << c.msg;
  }
}

TEST(FieldCursor, WalksEveryFieldOnce) {
  struct Case {
    const char* msg;  // '|' stands for SOH
    std::vector<std::string> fields;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"8=FIX.4.4|9=5|35=0|10=000|", {"8=FIX.4.4", "9=5", "35=0", "10=000"}},
      {"58=last", {"58=last"}},               // final field without SOH
      {"35=0||58=x|", {"35=0", "", "58=x"}},  // an empty field between two SOHs
      {"|", {""}},                            //
      {"58=a=b|1", {"58=a=b", "1"}},          // a short final field
      {"8=FIX.4.4|9=65|35=W|49=ORLEQ|56=ORLEQ2|34=2|52=20240315-14:30:05.000|269=0|270=1.25|",
       {"8=FIX.4.4", "9=65", "35=W", "49=ORLEQ", "56=ORLEQ2", "34=2", "52=20240315-14:30:05.000",
        "269=0", "270=1.25"}},
      {"58=0123456789abcdefghijklmnopqrstuvwxyz|1=2|",
       {"58=0123456789abcdefghijklmnopqrstuvwxyz", "1=2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    const std::string msg = soh(c.msg);
    std::vector<std::string> walked;
    for (FieldCursor cursor = MessageView(msg).cursor(); cursor.next();)
      walked.emplace_back(cursor.field().text());
    EXPECT_EQ(walked, c.fields);
  }
}

TEST(FieldCursor, RecognisesFieldsByTheirExactTag) {
  struct Case {
    const char* field;
    const char* tag;
    bool is;
    const char* value;  // when it is
  };
  const std::vector<Case> cases = {
      {"55=XAUUSD", "55", true, "XAUUSD"},
      {"155=XAUUSD", "55", false, ""},
      {"55", "55", false, ""},
      {"5=1", "55", false, ""},
      {"269=0", "269", true, "0"},
      {"1269=0", "269", false, ""},
      {"269=", "269", true, ""},
      {"2690=1", "269", false, ""},
      {"1=A", "1", true, "A"},
      {"10=1", "1", false, ""},
      {"1128=9", "1128", true, "9"},
      {"1128", "1128", false, ""},
      {"11280=9", "1128", false, ""},
      {"1129=9", "1128", false, ""},
      {"10001=x", "10001", true, "x"},
      {"10002=x", "10001", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " as " + c.tag);
    FieldCursor cursor(c.field);
    ASSERT_TRUE(cursor.next());
    const FieldTag tag(c.tag);
    EXPECT_EQ(cursor.field().is(tag), c.is);
    if (c.is) {
      EXPECT_EQ(cursor.field().valueOf(tag), c.value);
      EXPECT_EQ(cursor.field().tag(), c.tag);
      EXPECT_EQ(cursor.field().value(), c.value);
    }
  }
}

TEST(ContainsTag, Table) {
  struct Case {
    const char* msg;
    const char* tag;
    const char* value;
    bool want;
  };
  const std::vector<Case> cases = {
      {"35=0|43=YES|", "43", "Y", false},       // value only begins with Y
      {"35=0|143=Y|", "43", "Y", false},        // 143 is not 43
      {"35=0|43=N|43=Y|", "43", "Y", true},     // any field may match, not only the first
      {"43=Y|35=0|", "43", "Y", true},          // at position 0
      {"35=0|43=Y", "43", "Y", false},          // final field without its SOH
      {"35=0|43=|", "43", "", true},            // empty value
      {"35=0|43=Y|", "43", "", false},          //
      {"35=A|1141=Y|", "141", "Y", false},      //
      {"35=A|141=Y|", "141", "Y", true},        //
      {"8=FIX.4.4|35=5|", "35", "5", true},     //
      {"8=FIX.4.4|35=50|", "35", "5", false},   //
      {"", "35", "A", false},                   //
      {"58=35=A|", "35", "A", false},           // inside a value, not a field
      {"35=0|123=Y|10=000|", "123", "Y", true}  //
  };
  for (const auto& c : cases) {
    EXPECT_EQ(containsTag(soh(c.msg), c.tag, c.value), c.want)
        << c.msg << " " << c.tag << "=" << c.value;
  }
}

// ----- validation

TEST(ValidateMessage, ErrorTexts) {
  const std::string hb = soh("35=0|49=A|56=B|34=2|52=20240107-09:05:03.042|");
  const std::string good = buildMessage("FIX.4.4", hb);
  const std::string sum7 = buildMessage("FIX.4.4", bodyWithChecksum(7));
  std::string wrongSum = sum7;
  wrongSum.replace(wrongSum.size() - 4, 3, "008");
  const std::string prefixOnly = "8=FIX.4.4\x01";
  // BodyLength one too high and CheckSum one too high: only the CheckSum is reported.
  std::string bothWrong = frameWithLength(hb, static_cast<int64_t>(hb.size()) + 1);
  const int bothWrongSum = byteSum(bothWrong.substr(0, bothWrong.size() - 7));
  bothWrong.replace(bothWrong.size() - 4, 3, fmt::format("{:03d}", (bothWrongSum + 1) % 256));

  struct Case {
    const char* label;
    std::string msg;
    std::string want;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"valid", good, ""},
      {"checksum not three characters", soh("8=FIX.4.4|9=5|35=0|10=7|"),
       "checksum validation failed: invalid checksum format: 7"},
      {"checksum not a number", soh("8=FIX.4.4|9=5|35=0|10=0A7|"),
       "checksum validation failed: invalid checksum value: 0A7"},
      {"no checksum", soh("8=FIX.4.4|9=5|35=0|"),
       "checksum validation failed: checksum tag (10) not found"},
      {"checksum mismatch, zero-padded", wrongSum,
       "checksum validation failed: checksum mismatch: declared=008, calculated=007"},
      {"body length one too high", frameWithLength(hb, static_cast<int64_t>(hb.size()) + 1),
       fmt::format("body length validation failed: body length mismatch: declared={}, actual={}",
                   hb.size() + 1, hb.size())},
      {"body length one too low", frameWithLength(hb, static_cast<int64_t>(hb.size()) - 1),
       fmt::format("body length validation failed: body length mismatch: declared={}, actual={}",
                   hb.size() - 1, hb.size())},
      {"checksum checked before body length", bothWrong,
       fmt::format("checksum validation failed: checksum mismatch: declared={:03d}, "
                   "calculated={:03d}",
                   (bothWrongSum + 1) % 256, bothWrongSum)},
      {"no body length",
       [&] {
         std::string m = prefixOnly + hb;
         return m + fmt::format("10={:03d}\x01", byteSum(m));
       }(),
       "body length validation failed: body length tag (9) not found"},
      {"body length not a number",
       [&] {
         std::string m = prefixOnly + "9=x\x01" + hb;
         return m + fmt::format("10={:03d}\x01", byteSum(m));
       }(),
       "body length validation failed: invalid body length value: x"},
      {"fields with tags that begin with 1 before the checksum",
       buildMessage("FIX.4.4", soh("35=W|49=A|56=B|34=2|52=20240107-09:05:03.042|146=1|15=USD|")),
       ""},
      {"checksum value holding 10=", soh("8=FIX.4.4|9=5|35=0|10=110=|"),
       "checksum validation failed: invalid checksum format: 110="},
      // Field 9 is the final field, without SOH: its value is found, its field text is not.
      {"no body start",
       fmt::format("8=FIX.4.4\x01"
                   "10={:03d}\x01"
                   "9=5",
                   byteSum(prefixOnly)),
       "body length validation failed: could not find body start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Error err = validateMessage(c.msg);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.code(), ErrorCode::kProtocol);
      EXPECT_EQ(err.message(), c.want);
    }
    // The reader passes on what the split learnt of the message; the verdict is the same.
    std::vector<MessageView> pieces;
    splitMessages(c.msg, pieces);
    for (const MessageView& piece : pieces) {
      if (piece.text() != c.msg) continue;
      Error fromSplit = piece.validate();
      EXPECT_EQ(static_cast<bool>(fromSplit), static_cast<bool>(err));
      EXPECT_EQ(fromSplit.message(), err.message());
    }
  }
}

TEST(ValidateMessage, ValidatorsOnTheirOwn) {
  // Reachable only without the checksum check in front.
  Error err = validateBodyLength(soh("8=FIX.4.4|9=5|35=0|"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.code(), ErrorCode::kProtocol);
  EXPECT_EQ(err.message(), "checksum tag not found for body length calculation");

  const std::string shortChecksum = soh("8=FIX.4.4|9=5|35=0|10=7|");
  err = validateChecksum(MessageView(shortChecksum));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.code(), ErrorCode::kProtocol);
  EXPECT_EQ(err.message(), "invalid checksum format: 7");
}

// ----- splitting

// `levels` bids and as many offers, three fields each.
std::string bookEntries(int levels) {
  std::string out;
  for (int i = 0; i < 2 * levels; ++i)
    out += fmt::format("269={}|270={}.{:02d}|271={}|", i < levels ? 0 : 1, 2034 + i, i, 5 + i);
  return out;
}

std::string heartbeat(int seq) {
  return test::peerMessage(
      fmt::format("35=0|49=ORLEQ|56=ORLEQ2|34={}|52=20240107-09:05:03.042|", seq));
}

std::vector<std::string> split(std::string_view data) {
  std::vector<std::string> out;
  for (auto piece : splitFIXMessages(data)) out.emplace_back(piece);
  return out;
}

TEST(SplitFIXMessages, Table) {
  const std::string m1 = heartbeat(1);
  const std::string m2 = heartbeat(2);
  const std::string m3 = heartbeat(3);
  const std::string half3 = m3.substr(0, m3.size() / 2);
  // 710 and 110 stand before the CheckSum and must not end the message.
  const std::string withLookalikes =
      test::peerMessage("35=X|49=ORLEQ|56=ORLEQ2|34=4|52=20240107-09:05:03.042|710=X|110=5|");
  const std::string noTrailer = m1.substr(0, m1.find("\x01"
                                                     "10=") +
                                                 1);
  const std::string trailerWithoutSoh = m1.substr(0, m1.size() - 1);

  struct Case {
    const char* label;
    std::string data;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"two whole and a half", m1 + m2 + half3, {m1, m2, half3}},
      {"garbage before", "garbage\x01" + m1, {m1}},
      {"garbage between", m1 + "xx\x01yy" + m2, {m1, m2}},
      {"text without a start marker",
       "abc\x01"
       "def",
       {"abc\x01"
        "def"}},
      {"text after the last message", m1 + "abc", {m1, "abc"}},
      {"empty", "", {}},
      {"lookalike checksum tags", withLookalikes, {withLookalikes}},
      {"ends with SOH but no checksum field", m1 + noTrailer, {m1, noTrailer}},
      {"checksum field without its SOH", trailerWithoutSoh, {trailerWithoutSoh}},
      {"cut inside the start marker", m1 + "8=F", {m1, "8=F"}},
      {"broken message then a whole one", noTrailer + m2, {noTrailer + m2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(split(c.data), c.want);
    // What the split knows of a piece's end agrees with the piece's text.
    std::vector<MessageView> pieces;
    splitMessages(c.data, pieces);
    for (const MessageView& piece : pieces)
      EXPECT_EQ(piece.complete(), MessageView(piece.text()).complete()) << test::bars(piece.text());
  }
}

TEST(SplitFIXMessages, CompletePieces) {
  const std::string m = heartbeat(1);
  EXPECT_TRUE(isCompleteMessage(m));
  EXPECT_FALSE(isCompleteMessage(m.substr(0, m.size() - 1)));
  EXPECT_FALSE(isCompleteMessage(m.substr(0, m.find("10="))));  // ends with SOH
  EXPECT_FALSE(isCompleteMessage(soh("8=FIX.4.4|9=5|710=X|")));
  EXPECT_FALSE(isCompleteMessage(soh("8=FIX.4.4|9=5|110=X|")));
  EXPECT_FALSE(isCompleteMessage(""));
  EXPECT_FALSE(isCompleteMessage("8=F"));
}

// The reader joins what it carried to each read, splits, and carries the last piece unless it
// is complete. Whatever the reads look like, the same messages must come out.
std::vector<std::string> readInChunks(std::string_view stream, const std::vector<size_t>& cuts) {
  std::vector<std::string> processed;
  std::string carried;
  size_t from = 0;
  auto feed = [&](std::string_view chunk) {
    std::string data = carried + std::string(chunk);
    carried.clear();
    auto pieces = splitFIXMessages(data);
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (i + 1 == pieces.size() && !isCompleteMessage(pieces[i]))
        carried = std::string(pieces[i]);
      else
        processed.emplace_back(pieces[i]);
    }
  };
  for (size_t cut : cuts) {
    feed(stream.substr(from, cut - from));
    from = cut;
  }
  feed(stream.substr(from));
  return processed;
}

TEST(SplitFIXMessages, SameMessagesHoweverTheStreamIsCut) {
  const std::vector<std::string> messages = {
      heartbeat(7),
      test::peerMessage("35=W|49=ORLEQ|56=ORLEQ2|34=8|52=20240107-09:05:03.042|262=MD_1|"
                        "55=XAUUSD|268=2|269=0|270=2034.15|271=5|269=1|270=2034.45|271=3|"),
      test::peerMessage("35=X|49=ORLEQ|56=ORLEQ2|34=9|52=20240107-09:05:03.043|710=X|110=5|"
                        "58=10=|"),
  };
  std::string stream;
  for (const auto& m : messages) stream += m;

  for (size_t i = 0; i <= stream.size(); ++i) {
    ASSERT_EQ(readInChunks(stream, {i}), messages) << "cut at " << i;
    for (size_t j = i; j <= stream.size(); j += 7)
      ASSERT_EQ(readInChunks(stream, {i, j}), messages) << "cuts at " << i << ", " << j;
  }
  // One byte per read.
  std::vector<size_t> everyByte;
  for (size_t i = 1; i < stream.size(); ++i) everyByte.push_back(i);
  EXPECT_EQ(readInChunks(stream, everyByte), messages);
}

// The split as the rules say it, byte by byte, with nothing learnt on the way.
std::vector<std::string_view> referenceSplit(std::string_view data) {
  std::vector<std::string_view> out;
  for (size_t scan = 0;;) {
    const size_t start = data.find("8=FIX", scan);
    if (start == std::string_view::npos) {
      if (scan < data.size()) out.push_back(data.substr(scan));
      return out;
    }
    size_t end = std::string_view::npos;
    for (size_t i = start; i + 4 <= data.size(); ++i) {
      if (data.substr(i, 4) ==
          "\x01"
          "10=") {
        end = data.find('\x01', i + 4);
        break;
      }
    }
    if (end == std::string_view::npos) {
      out.push_back(data.substr(start));
      return out;
    }
    out.push_back(data.substr(start, end + 1 - start));
    scan = end + 1;
  }
}

// The split looks at sixteen bytes at a time and at the rest byte by byte, and what it learns
// on the way stands in for the later searches of validation and header lookups. Where the
// messages, their SOHs and their CheckSum fields fall against those blocks must change
// nothing: every prefix of a stream (a read ending at any byte), moved through all sixteen
// alignments, gives the pieces of the byte-by-byte reading, and each piece answers as its
// text alone does.
TEST(SplitFIXMessages, AgreesWithAByteByByteReadingWhereverTheBlocksFall) {
  std::string badChecksum = heartbeat(11);
  badChecksum[badChecksum.size() - 2] = badChecksum[badChecksum.size() - 2] == '0' ? '1' : '0';
  const std::vector<std::string> fixtures = {
      heartbeat(7),
      test::peerMessage("35=W|49=ORLEQ|56=ORLEQ2|34=8|52=20240107-09:05:03.042|262=MD_1|"
                        "55=XAUUSD|268=4|269=0|270=2034.15|271=5|269=0|270=2034.1|271=15|"
                        "269=1|270=2034.45|271=3|269=1|270=2034.5|271=30|"),
      // Tags beginning with 1 before the CheckSum, and a value holding "10=".
      test::peerMessage("35=X|49=ORLEQ|56=ORLEQ2|34=9|52=20240107-09:05:03.043|710=X|110=5|"
                        "58=10=|"),
      badChecksum,
      frameWithLength(soh("35=0|49=A|56=B|34=3|"), 99),
      "xx\x01garbage\x01",
      // No CheckSum field: the next message's ends it.
      soh("8=FIX.4.4|9=5|35=0|"),
      heartbeat(12),
      soh("8=FIX.4.4|9=5|35=0|10=110=|"),
      // A BeginString holding "9=", signed BodyLength and CheckSum values, another version.
      soh("8=FIX9=5|9=5|35=0|10=000|"),
      soh("8=FIX.4.4|9=+5|35=0|10=+12|"),
      buildMessage("FIX.4.2", soh("35=0|49=A|56=B|34=1|")),
      // More fields than the split notes the places of.
      test::peerMessage("35=W|49=ORLEQ|56=ORLEQ2|34=10|55=XAUUSD|" + bookEntries(25)),
  };
  std::string stream;
  for (const auto& f : fixtures) stream += f;

  const std::vector<std::string_view> tags = {"8",  "9",  "35",  "49",  "56", "34",
                                              "52", "10", "262", "269", "58", "1"};
  std::vector<MessageView> pieces;
  for (size_t shift = 0; shift < 16; ++shift) {
    const std::string shifted = std::string(shift, 'x') + stream;
    for (size_t len = 0; len <= shifted.size(); ++len) {
      // A buffer of exactly `len` bytes: a read past its end is caught by the sanitizers.
      const std::string data = shifted.substr(0, len);
      splitMessages(data, pieces);
      const auto want = referenceSplit(data);
      ASSERT_EQ(pieces.size(), want.size()) << "shift " << shift << ", length " << len;
      for (size_t i = 0; i < pieces.size(); ++i) {
        const std::string_view text = pieces[i].text();
        ASSERT_EQ(text.data(), want[i].data()) << "shift " << shift << ", length " << len;
        ASSERT_EQ(text, want[i]) << "shift " << shift << ", length " << len;
        const MessageView plain(text);
        ASSERT_EQ(pieces[i].complete(), plain.complete()) << test::bars(text);
        ASSERT_EQ(pieces[i].validate().message(), plain.validate().message()) << test::bars(text);
        for (std::string_view tag : tags)
          ASSERT_EQ(pieces[i].field(tag), plain.field(tag)) << tag << " in " << test::bars(text);
        // A handler's walk over the fields the split noted meets those a scan of the text does.
        FieldCursor noted = pieces[i].cursor(), scanned = FieldCursor(text);
        for (bool more = true; more;) {
          more = noted.next();
          ASSERT_EQ(more, scanned.next()) << test::bars(text);
          if (more) {
            ASSERT_EQ(noted.field().text(), scanned.field().text()) << test::bars(text);
          }
        }
      }
    }
  }
}

// ----- log form

TEST(FormatFIXMessage, Table) {
  struct Case {
    std::string msg;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"8=FIX.4.4\x01"
       "35=0\x01",
       "8=FIX.4.4|35=0|"},
      {"", ""},
      {"58=a|b\x01", "58=a|b|"},
      {"58=\xFF\x01", "58=\xEF\xBF\xBD|"},                             // not a UTF-8 start byte
      {"58=\xE2\x82\xAC\xC3\xBC\xF0\x9D\x84\x9E\x01",                  // € ü 𝄞 kept
       "58=\xE2\x82\xAC\xC3\xBC\xF0\x9D\x84\x9E|"},                    //
      {"58=\xE2\x82", "58=\xEF\xBF\xBD\xEF\xBF\xBD"},                  // cut short at the end
      {"58=\xE2\x82\x01", "58=\xEF\xBF\xBD\xEF\xBF\xBD|"},             // cut short by SOH
      {"58=\xC0\xAF", "58=\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"58=\xED\xA0\x80", "58=\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"58=\xF4\x90\x80\x80",                                          // above U+10FFFF
       "58=\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // Control bytes other than SOH are shown escaped, so a peer's text can never end the
      // log line and start a forged one; also past the sixteen-byte fast path.
      {std::string("58=a\0b\x01", 7), "58=a\\x00b|"},
      {"58=x\r\n2026/12/16 10:00:00 [FIX] Logged in to ORLEQ\x01",
       "58=x\\r\\n2026/12/16 10:00:00 [FIX] Logged in to ORLEQ|"},
      {"58=0123456789abcdef\t\x7F\x1B\x05\x01", "58=0123456789abcdef\\t\\x7F\\x1B\\x05|"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatFIXMessage(c.msg), c.want) << test::bars(c.msg);
  }
}

// ----- decimal integers

TEST(ParseDecimalInt, Table) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"0", 0},
      {"12336", 12336},
      {"+8000", 8000},
      {"-1", -1},
      {"007", 7},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1a", std::nullopt},
      {"abc", std::nullopt},
      {"0x10", std::nullopt},
      {"+-1", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDecimalInt(c.text), c.want) << '"' << c.text << '"';
}

}  // namespace
}  // namespace fix
