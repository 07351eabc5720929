#include "data.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>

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

// Reads the preamble line and not a byte behind it (looking ahead first), so
// that whatever the client sent after it stays in the socket for the relay.
// Without a line feed in the first kMaxPreamble bytes: not_found.
asio::awaitable<std::string> readPreamble(tcp::socket& sock, boost::system::error_code& ec) {
  std::string line;
  while (line.size() < kMaxPreamble) {
    size_t have = line.size();
    line.resize(kMaxPreamble);
    auto room = asio::buffer(line.data() + have, kMaxPreamble - have);
    size_t n = co_await sock.async_receive(room, tcp::socket::message_peek,
                                           asio::redirect_error(asio::use_awaitable, ec));
    size_t lf = std::string_view(line.data() + have, n).find('\n');
    size_t take = lf == std::string_view::npos ? n : lf + 1;
    if (!ec) {
      co_await asio::async_read(sock, asio::buffer(room, take),
                                asio::redirect_error(asio::use_awaitable, ec));
    }
    line.resize(have + take);
    if (ec) co_return line;
    if (lf != std::string_view::npos) {
      line.pop_back();
      co_return line;
    }
  }
  ec = asio::error::not_found;
  co_return line;
}

asio::awaitable<void> servePreamble(Server& s, tcp::socket sock) {
  boost::system::error_code ec, timerEc;
  asio::steady_timer limit(sock.get_executor(), s.opt.pairLimit);
  auto got = co_await (readPreamble(sock, ec) ||
                       limit.async_wait(asio::redirect_error(asio::use_awaitable, timerEc)));
  if (got.index() == 1) {
    Say("data channel: no preamble in time, closed");
    co_return;
  }
  if (ec) {
    Say("data channel: preamble unreadable (%s), closed", ec.message());
    co_return;
  }
  s.pairing.arrive(std::get<0>(got), std::move(sock));
}

}  // namespace

asio::awaitable<void> AcceptData(Server& s, tcp::acceptor& acc) {
  co_await AcceptEach(acc, [&s](tcp::socket sock) { return servePreamble(s, std::move(sock)); });
}

}  // namespace kestrune::testserver
