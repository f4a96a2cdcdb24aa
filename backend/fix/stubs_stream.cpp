// TEMPORARY: placeholders until stream.cpp lands. Delete this file when implementing.
#include "stream.hpp"
namespace fix {
// The stream is null whenever the error is set, here on every call, so test the error before
// dereferencing.
Result<TcpStreamPtr> dialTcp(const std::string&, int64_t, std::chrono::milliseconds) {
  return {nullptr, Error::make("not implemented")};
}
void tuneSocket(TcpStream&) {}
Result<StreamPtr> upgradeToTls(TcpStreamPtr, const std::string&, std::chrono::milliseconds) {
  return {nullptr, Error::make("not implemented")};
}
// Completed ahead of the destructor, since a std::unique_ptr to State could not be destroyed while
// the type is incomplete.
struct TcpStream::State {};
TcpStream::TcpStream(int fd) : fd_(fd) {}
TcpStream::~TcpStream() = default;
IoResult TcpStream::read(char*, size_t, Deadline) {
  return {0, Error::make("not implemented"), false};
}
IoResult TcpStream::write(std::string_view, Deadline) {
  return {0, Error::make("not implemented"), false};
}
void TcpStream::close() {}
// Constant: true even before close(), which changes nothing.
bool TcpStream::closed() const {
  return true;
}
}  // namespace fix
