/*
 * Cuts a byte stream into FIX messages with QuickFIX's parser, builds each one against a
 * dictionary loaded once at construction, and adds the values read to a running sum. A failed
 * parse leaves as an exception, with the sum already partly advanced.
 */
#include "qf_parse.hpp"

#include <quickfix/DataDictionary.h>
#include <quickfix/FieldConvertors.h>
#include <quickfix/Message.h>
#include <quickfix/Parser.h>

#include <algorithm>

namespace bench {

struct QuickfixParse::Impl {
  explicit Impl(const std::string& path) : dictionary(path) {}
  FIX::DataDictionary dictionary;
};

QuickfixParse::QuickfixParse(const std::string& dictionaryPath) : impl_(new Impl(dictionaryPath)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
QuickfixParse::~QuickfixParse() {}

namespace {

// Every NoMDEntries entry of a W or X, read the way an application reads a group.
double readEntries(const FIX::Message& message, const char* msgType) {
  double sum = 0;
  FIX::NoMDEntries count;
  if (!message.getFieldIfSet(count)) return sum;
  FIX::Group entry(FIX::FIELD::NoMDEntries, FIX::FIELD::MDEntryType);
  // The group's first field differs: an X entry opens with MDUpdateAction, a W entry with
  // MDEntryType.
  if (msgType[0] == 'X') entry = FIX::Group(FIX::FIELD::NoMDEntries, FIX::FIELD::MDUpdateAction);
  // QuickFIX numbers group entries from 1.
  for (int i = 1; i <= count.getValue(); ++i) {
    message.getGroup(static_cast<unsigned>(i), entry);
    FIX::MDEntryType type;
    FIX::MDEntryPx px;
    FIX::MDEntrySize size;
    // The type is a char, so its character code is added: '0' gives 48.
    if (entry.getFieldIfSet(type)) sum += type.getValue();
    if (entry.getFieldIfSet(px)) sum += px.getValue();
    if (entry.getFieldIfSet(size)) sum += size.getValue();
  }
  return sum;
}

}  // namespace

size_t QuickfixParse::parseStream(const std::string& stream, size_t readSize, double& checksum) {
  FIX::Parser parser;
  std::string text;
  size_t messages = 0;
  // readSize must be above zero or `at` never advances; 10 bytes in reads of 4 arrive as 4, 4 and
  // 2.
  for (size_t at = 0; at < stream.size(); at += readSize) {
    parser.addToStream(stream.data() + at, std::min(readSize, stream.size() - at));
    // One read may complete several messages or none; the parser keeps a partial one for the next
    // read.
    while (parser.readFixMessage(text)) {
      FIX::Message message(text, impl_->dictionary, true);
      const FIX::Header& header = message.getHeader();
      const std::string& msgType = header.getField(FIX::FIELD::MsgType);
      checksum += static_cast<double>(msgType.size());
      checksum += FIX::IntConvertor::convert(header.getField(FIX::FIELD::MsgSeqNum));
      checksum += static_cast<double>(header.getField(FIX::FIELD::SenderCompID).size());
      checksum += static_cast<double>(header.getField(FIX::FIELD::TargetCompID).size());
      if (msgType == "W" || msgType == "X") checksum += readEntries(message, msgType.c_str());
      ++messages;
    }
  }
  return messages;
}

}  // namespace bench
