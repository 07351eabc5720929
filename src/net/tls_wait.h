#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace kestrune {

// Waits until `sock` is ready for what OpenSSL's last call on it asked for
// (SSL_ERROR_WANT_READ or SSL_ERROR_WANT_WRITE); the wait's failure, if any.
boost::asio::awaitable<boost::system::error_code> WaitForTls(boost::asio::ip::tcp::socket& sock,
                                                             int sslError);

}  // namespace kestrune
