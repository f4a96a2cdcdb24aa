// The program-facing reads of a received message: fields by number and repeating groups.
#include <algorithm>
#include <charconv>

#include "wire/message.hpp"

namespace fix {

namespace {

// The tag of a field as a number; 0 for one that is not a plain number.
int tagNumber(std::string_view tag) {
  int n = 0;
  const auto [end, ec] = std::from_chars(tag.data(), tag.data() + tag.size(), n);
  return ec == std::errc() && end == tag.data() + tag.size() ? n : 0;
}

// Writes a tag's text into `buffer`; empty for a tag that is not positive.
std::string_view tagText(int tag, char (&buffer)[16]) {
  if (tag <= 0) return {};
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, tag);
  return {buffer, static_cast<size_t>(end - buffer)};
}

}  // namespace

std::string_view MessageView::field(int tag) const {
  char buffer[16];
  const std::string_view text = tagText(tag, buffer);
  return text.empty() ? std::string_view() : field(text);
}

bool MessageView::has(int tag) const {
  for (FieldCursor c = cursor(); c.next();)
    if (tagNumber(c.field().tag()) == tag) return true;
  return false;
}

std::vector<MessageView> MessageView::group(int countTag, std::span<const int> memberTags) const {
  std::vector<MessageView> entries;
  if (memberTags.size() == 0) return entries;
  const int first = memberTags.front();
  auto member = [&](int tag) {
    return std::find(memberTags.begin(), memberTags.end(), tag) != memberTags.end();
  };
  FieldCursor c = cursor();
  std::optional<int64_t> count;
  while (!count && c.next())
    if (tagNumber(c.field().tag()) == countTag) count = parseDecimalInt(c.field().value());
  if (!count || *count <= 0) return entries;

  const char* base = text_.data();
  size_t begin = 0, end = 0;  // the current entry's bytes, its last SOH included
  bool open = false;
  auto close = [&] {
    if (open) entries.emplace_back(text_.substr(begin, end - begin));
    open = false;
  };
  while (c.next()) {
    const Field& f = c.field();
    const int tag = tagNumber(f.tag());
    const size_t at = static_cast<size_t>(f.text().data() - base);
    if (tag == first) {
      close();
      if (static_cast<int64_t>(entries.size()) == *count) break;
      begin = at;
      open = true;
    } else if (!open || !member(tag)) {
      break;
    }
    end = std::min(text_.size(), at + f.text().size() + 1);
  }
  close();
  return entries;
}

}  // namespace fix
