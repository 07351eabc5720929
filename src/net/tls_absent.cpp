// A build without OpenSSL: the client works as before, and a configuration
// that asks for TLS is told that this build cannot speak it.
#include "net/tls_client.h"
#include "net/tls_socket.h"

namespace kestrune {

namespace {
constexpr const char* kAbsent = "此版本不含 TLS 支持（构建时没有 OpenSSL），无法使用 serverTLS";
}

TlsCounts TlsHandshakeCounts() {
  return {};
}

bool TlsAvailable() {
  return false;
}

std::string TlsLibraryText() {
  return "";
}

TlsClient::TlsClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsClient::~TlsClient() = default;

Result<std::shared_ptr<TlsClient>> TlsClient::Make(const TlsOptions&) {
  return Failure{kAbsent};
}

boost::asio::awaitable<Result<std::unique_ptr<TlsSocket>>> TlsClient::connect(
    boost::asio::ip::tcp::socket, std::chrono::milliseconds, std::chrono::milliseconds) {
  co_return Failure{kAbsent};
}

// No TlsClient can be made, so no TlsSocket is ever connected.
TlsSocket::~TlsSocket() = default;

const TlsFacts& TlsSocket::facts() {
  return facts_.emplace();
}

boost::asio::awaitable<std::pair<boost::system::error_code, size_t>> TlsSocket::readSome(
    boost::asio::mutable_buffer) {
  co_return std::pair{boost::system::error_code(boost::asio::error::operation_not_supported),
                      size_t(0)};
}

boost::asio::awaitable<boost::system::error_code> TlsSocket::writeAll(boost::asio::const_buffer) {
  co_return boost::asio::error::operation_not_supported;
}

TlsStep TlsSocket::readNow(void*, size_t) {
  return {0, TlsWait::None, boost::asio::error::operation_not_supported};
}

TlsStep TlsSocket::writeNow(const void*, size_t) {
  return {0, TlsWait::None, boost::asio::error::operation_not_supported};
}

TlsStep TlsSocket::closeNow() {
  return {};
}

void TlsSocket::shrink() {}

}  // namespace kestrune
