// A program's reads of a received message: fields by number, and repeating groups told by
// their members, nested ones included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixgw/message_view.hpp"
#include "test_support.hpp"

namespace fix {
namespace {

using test::soh;

// The entries of a group as "tag=value|..." texts.
std::vector<std::string> entries(const MessageView& m, int count, std::span<const int> tags) {
  std::vector<std::string> out;
  for (const MessageView& e : m.group(count, tags)) out.push_back(test::bars(e.text()));
  return out;
}

TEST(ProgramView, FieldsByNumber) {
  // The length in 9 and the checksum in 10 do not match this text; the view is expected to read
  // the fields regardless.
  const std::string text = soh("8=FIX.4.4|9=5|35=B|148=Gold|58=|1148=x|10=000|");
  const MessageView m(text);
  EXPECT_EQ(m.msgType(), "B");
  EXPECT_EQ(m.field(148), "Gold");
  EXPECT_EQ(m.field(48), "");  // 148 and 1148 are not 48
  EXPECT_FALSE(m.has(48));
  EXPECT_TRUE(m.has(58));  // present, if empty
  EXPECT_EQ(m.field(58), "");
  // No field has such a tag; the answer is the empty one of an absent field.
  EXPECT_EQ(m.field(0), "");
  EXPECT_EQ(m.field(-1), "");
}

TEST(ProgramView, GroupsAreToldByTheirMembers) {
  struct Case {
    std::string what;
    std::string body;
    // The tag of the field that holds the number of entries, not that number.
    int count;
    // The first tag listed opens each entry; the others may be left out. Members of nested groups
    // have to be listed too.
    std::vector<int> tags;
    std::vector<std::string> want;
  };
  // In the second row each 269 starts an entry, so its third entry can lack 270 and 271, and 268=3
  // is met. In the nested row 448 starts the second entry, while 55, which is not listed, ends the
  // group.
  const std::vector<Case> cases = {
      {"news lines, then a field of the body",
       "33=2|58=one|58=two|10000=x|",
       33,
       {58},
       {"58=one|", "58=two|"}},
      {"entries of several fields, some left out",
       "268=3|269=0|270=1.5|271=2|269=1|270=1.6|269=0|",
       268,
       {269, 270, 271},
       {"269=0|270=1.5|271=2|", "269=1|270=1.6|", "269=0|"}},
      {"no more entries than the count", "33=1|58=one|58=two|", 33, {58}, {"58=one|"}},
      {"a group that does not begin with its first member", "33=1|354=3|58=one|", 33, {58}, {}},
      {"no such group", "58=one|", 33, {58}, {}},
      {"a count that is not a number", "33=x|58=one|", 33, {58}, {}},
      {"a count of zero", "33=0|58=one|", 33, {58}, {}},
      {"a nested group stays in its entry",
       "453=2|448=A|447=D|802=1|523=s|803=4|448=B|447=D|55=X|",
       453,
       {448, 447, 452, 802, 523, 803},
       {"448=A|447=D|802=1|523=s|803=4|", "448=B|447=D|"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The trailer follows the body directly, so a last entry has to end at 10, which no row lists
    // as a member.
    const std::string text = soh("8=FIX.4.4|9=5|35=B|" + c.body + "10=000|");
    EXPECT_EQ(entries(MessageView(text), c.count, c.tags), c.want);
  }
  // The entry of a nested group is read the same way.
  const std::string text = soh("8=FIX.4.4|9=5|35=8|453=1|448=A|802=2|523=s|523=t|10=000|");
  // This view is a temporary, gone after the statement, while its entries are read below. The
  // string behind them is a named local that lasts to the end of the test.
  std::vector<MessageView> parties = MessageView(text).group(453, {448, 802, 523});
  ASSERT_EQ(parties.size(), 1u);
  const int nested[] = {523};
  EXPECT_EQ(entries(parties[0], 802, nested), (std::vector<std::string>{"523=s|", "523=t|"}));
}

}  // namespace
}  // namespace fix
