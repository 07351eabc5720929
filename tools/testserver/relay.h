#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::testserver {

// Copies bytes both ways between a and b until both directions have ended;
// the end of one direction is passed on as a half-close, a failure closes
// both. `early` goes to a first (bytes already read from b).
boost::asio::awaitable<void> RelayTcp(boost::asio::ip::tcp::socket a,
                                      boost::asio::ip::tcp::socket b, std::string early);

// One datagram frame: 2-byte big-endian length, then the payload (cut to
// 65535 bytes).
std::string EncodeFrame(std::string_view payload);

// Reads datagram frames from a stream, starting with bytes already read.
class FrameReader {
 public:
  FrameReader(boost::asio::ip::tcp::socket& s, std::string early)
      : sock_(s), buf_(std::move(early)) {}
  // The next payload; nothing at the end of the stream or on a failure.
  boost::asio::awaitable<std::optional<std::string>> next();

 private:
  boost::asio::awaitable<bool> fill(size_t need);

  boost::asio::ip::tcp::socket& sock_;
  std::string buf_;
};

}  // namespace kestrune::testserver
