#include "data.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>

#include "listen.h"
#include "say.h"
#include "server.h"

namespace kestrune::testserver {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// A connection identifier is short; a longer first line is not a preamble.
constexpr size_t kMaxPreamble = 4096;

asio::awaitable<void> servePreamble(Server& s, tcp::socket sock) {
  std::string buf;
  boost::system::error_code ec, timerEc;
  asio::steady_timer limit(sock.get_executor(), s.opt.pairLimit);
  auto got = co_await (asio::async_read_until(sock, asio::dynamic_buffer(buf, kMaxPreamble), '\n',
                                              asio::redirect_error(asio::use_awaitable, ec)) ||
                       limit.async_wait(asio::redirect_error(asio::use_awaitable, timerEc)));
  if (got.index() == 1) {
    Say("data channel: no preamble in time, closed");
    co_return;
  }
  if (ec) {
    Say("data channel: preamble unreadable (%s), closed", ec.message());
    co_return;
  }
  size_t n = std::get<0>(got);
  std::string connId = buf.substr(0, n - 1);
  std::string early = buf.substr(n);
  s.pairing.arrive(connId, DataChannel{std::move(sock), std::move(early)});
}

}  // namespace

asio::awaitable<void> AcceptData(Server& s, tcp::acceptor& acc) {
  co_await AcceptEach(acc, [&s](tcp::socket sock) { return servePreamble(s, std::move(sock)); });
}

}  // namespace kestrune::testserver
