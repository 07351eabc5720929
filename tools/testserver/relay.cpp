#include "relay.h"

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kestrune::testserver {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

asio::awaitable<void> copyOneWay(tcp::socket& from, tcp::socket& to) {
  std::array<char, 16384> buf;
  boost::system::error_code ec;
  for (;;) {
    size_t n = co_await from.async_read_some(asio::buffer(buf),
                                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    co_await asio::async_write(to, asio::buffer(buf.data(), n),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  boost::system::error_code ignored;
  if (ec == asio::error::eof) {
    to.shutdown(tcp::socket::shutdown_send, ignored);
  } else {
    // A reset or a failed write: nothing more can flow either way.
    from.close(ignored);
    to.close(ignored);
  }
}

}  // namespace

asio::awaitable<void> RelayTcp(tcp::socket a, tcp::socket b, std::string early) {
  boost::system::error_code ec;
  if (!early.empty()) {
    co_await asio::async_write(a, asio::buffer(early),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  if (!ec) co_await (copyOneWay(a, b) && copyOneWay(b, a));
  a.close(ec);
  b.close(ec);
}

std::string EncodeFrame(std::string_view payload) {
  size_t n = std::min<size_t>(payload.size(), 65535);
  std::string out;
  out.reserve(n + 2);
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n & 0xff));
  out.append(payload.substr(0, n));
  return out;
}

asio::awaitable<bool> FrameReader::fill(size_t need) {
  std::array<char, 16384> chunk;
  while (buf_.size() < need) {
    boost::system::error_code ec;
    size_t n = co_await sock_.async_read_some(asio::buffer(chunk),
                                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    buf_.append(chunk.data(), n);
  }
  co_return true;
}

asio::awaitable<std::optional<std::string>> FrameReader::next() {
  if (!co_await fill(2)) co_return std::nullopt;
  size_t n = (static_cast<unsigned char>(buf_[0]) << 8) | static_cast<unsigned char>(buf_[1]);
  if (!co_await fill(2 + n)) co_return std::nullopt;
  std::string payload = buf_.substr(2, n);
  buf_.erase(0, 2 + n);
  co_return payload;
}

}  // namespace kestrune::testserver
