/*
 * Connects to a server directly or through a proxy, under one time limit. DialServer hands a blank
 * proxy setting straight to DialTCP. Otherwise it checks both addresses, dials the proxy and runs
 * the handshake of its kind on that socket, which it returns as the tunnel.
 */
#include "net/proxy_dial.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "common/text.h"
#include "net/net.h"
#include "net/proxy_handshake.h"
#include "net/proxy_url.h"

namespace kestrune {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

namespace {

constexpr std::string_view kLeadIn = "无法通过代理 ";

asio::awaitable<Error> handshake(tcp::socket& s, const ProxyURL& p, const std::string& host,
                                 uint16_t port) {
  if (p.kind == ProxyURL::Kind::SOCKS5) co_return co_await Socks5Connect(s, p, host, port);
  co_return co_await HttpConnect(s, p, host, port);
}

}  // namespace

std::string ProxyFailureText(std::string_view proxy, std::string_view reason) {
  return std::string(kLeadIn) + MaskProxyURL(proxy) + " 连接服务端：" + std::string(reason);
}

asio::awaitable<Result<tcp::socket>> DialServer(asio::any_io_executor ex, std::string proxy,
                                                std::string addr, std::chrono::milliseconds limit,
                                                std::chrono::milliseconds attemptDelay) {
  if (TrimBlanks(proxy).empty()) {
    co_return co_await DialTCP(ex, std::move(addr), limit, attemptDelay);
  }
  // Taken before the dial so that the handshake gets what is left: with a limit of 10 s and a dial
  // of 3 s, 7 s remain.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto parsed = ParseProxyURL(proxy);
  if (!parsed) co_return Failure{ProxyFailureText(proxy, parsed.error())};
  const ProxyURL& p = **parsed;
  std::string host, portText;
  uint16_t port = 0;
  Error bad = SplitDialAddress(addr, host, portText);
  // SplitDialAddress also accepts service names, but the handshakes take a number, so "https" is
  // refused here, before the proxy is dialled.
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (!bad && (ec != std::errc() || end != portText.data() + portText.size())) bad = "invalid port";
  if (bad) co_return Failure{ProxyFailureText(proxy, "address " + addr + ": " + *bad)};

  auto sock = co_await DialTCP(ex, p.Address(), limit, attemptDelay);
  if (!sock) co_return Failure{ProxyFailureText(proxy, sock.error())};
  asio::steady_timer timer(ex, deadline);
  // Whichever side finishes first cancels the other: index 0 is the handshake, 1 the timer. A
  // handshake that returns an Error has finished too, so a refusal is reported at once.
  auto done = co_await (handshake(*sock, p, host, port) ||
                        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (done.index() == 1)
    co_return Failure{ProxyFailureText(proxy, "与代理握手超时（i/o timeout）")};
  if (Error e = std::get<0>(done)) co_return Failure{ProxyFailureText(proxy, *e)};
  co_return std::move(*sock);
}

}  // namespace kestrune
