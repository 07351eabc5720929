#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "common/result.h"

namespace kestrune::console {

// Opens a listening socket on "host:port" text as a listener would: an empty
// host listens on every address (IPv6 and IPv4 where the system allows), a
// name is resolved and its first address (IPv4 preferred) is used. A
// failure reads e.g. "listen tcp 127.0.0.1:7600: Address already in use".
Result<boost::asio::ip::tcp::acceptor> Listen(boost::asio::any_io_executor ex,
                                              const std::string& host, int64_t port);

}  // namespace kestrune::console
