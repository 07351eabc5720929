// A UDP echo service and the datagram framing of a data channel, for the
// tests that forward UDP.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "proto/udp_frame.h"

namespace kestrune::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

// A UDP service on 127.0.0.1 that sends every datagram back to its sender.
class UDPEcho {
 public:
  // Port 0 lets the kernel pick a free port, so the real number is read back into port before the
  // thread starts. The calls on sock_ block, so nothing has to run io_.
  UDPEcho() : sock_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port = sock_.local_endpoint().port();
    loop_ = std::thread([this] {
      std::vector<char> buf(65536);
      for (;;) {
        udp::endpoint from;
        boost::system::error_code ec;
        size_t n = sock_.receive_from(asio::buffer(buf), from, 0, ec);
        // An empty datagram also arrives with n = 0 and no error, so stop_ rather than the length
        // ends the loop.
        if (ec || stop_) return;
        sock_.send_to(asio::buffer(buf.data(), n), from, 0, ec);
      }
    });
  }
  ~UDPEcho() {
    // Set before the shutdown, so that the receive it wakes finds the flag already true and the
    // join can finish.
    stop_ = true;
    ::shutdown(sock_.native_handle(), SHUT_RDWR);
    loop_.join();
  }
  int port = 0;

 private:
  asio::io_context io_;
  udp::socket sock_;
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

inline void WriteFrame(tcp::socket& s, const std::vector<uint8_t>& payload) {
  const auto header = FrameHeader(payload.size());
  asio::write(s, asio::buffer(header));
  asio::write(s, asio::buffer(payload));
}

// Gives nullopt when the stream ends or fails before the frame is complete. A frame of length 0
// gives an empty vector instead, so callers can tell the two apart.
inline std::optional<std::vector<uint8_t>> ReadFrame(tcp::socket& s) {
  std::array<uint8_t, kFrameHeaderBytes> header{};
  boost::system::error_code ec;
  asio::read(s, asio::buffer(header), ec);
  if (ec) return std::nullopt;
  std::vector<uint8_t> payload(FramePayloadLength(header.data()));
  asio::read(s, asio::buffer(payload), ec);
  if (ec) return std::nullopt;
  return payload;
}

}  // namespace kestrune::test
