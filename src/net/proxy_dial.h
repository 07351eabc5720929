#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kestrune {

// Dials the server's "host:port" within `limit`, addresses of a name
// `attemptDelay` apart. With a blank `proxy` this is DialTCP. Otherwise the proxy (ProxyURL) is
// dialled and asked for a tunnel to the server, both within `limit`; the server's name then goes to
// the proxy unresolved. Through a proxy every failure reads as ProxyFailureText.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> DialServer(
    boost::asio::any_io_executor ex, std::string proxy, std::string addr,
    std::chrono::milliseconds limit, std::chrono::milliseconds attemptDelay);

// "无法通过代理 <proxy> 连接服务端：<reason>", the proxy shown without its
// password.
std::string ProxyFailureText(std::string_view proxy, std::string_view reason);

}  // namespace kestrune
