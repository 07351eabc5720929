#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "net/net.h"

namespace kestrune::testserver {

// A TCP listener on host:port (port 0: a free one); nothing and `err` set on
// failure.
std::optional<boost::asio::ip::tcp::acceptor> ListenTcp(boost::asio::any_io_executor ex,
                                                        const std::string& host, int port,
                                                        std::string& err);
// A UDP socket bound to host:port, likewise.
std::optional<boost::asio::ip::udp::socket> BindUdp(boost::asio::any_io_executor ex,
                                                    const std::string& host, int port,
                                                    std::string& err);

// Waits a moment, e.g. before retrying an accept that failed for lack of
// descriptors.
boost::asio::awaitable<void> PauseBriefly(boost::asio::any_io_executor ex);

// Accepts connections until the listener is closed and runs `handle` on a
// coroutine of its own for each (TCP_NODELAY set).
template <class Handler>
boost::asio::awaitable<void> AcceptEach(boost::asio::ip::tcp::acceptor& acc, Handler handle) {
  namespace asio = boost::asio;
  while (acc.is_open()) {
    boost::system::error_code ec;
    asio::ip::tcp::socket sock =
        co_await acc.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) break;
    if (ec) {
      co_await PauseBriefly(acc.get_executor());
      continue;
    }
    SetNoDelay(sock);
    asio::co_spawn(acc.get_executor(), handle(std::move(sock)), asio::detached);
  }
}

}  // namespace kestrune::testserver
