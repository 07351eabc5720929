// The datagram frame reader on an arbitrary byte stream: it must give the
// frames that the bytes spell, and end with eof exactly at a frame boundary.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "common/udp_frame.h"

namespace asio = boost::asio;
using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static asio::io_context io;
  asio::local::stream_protocol::socket reader(io), writer(io);
  asio::local::connect_pair(reader, writer);
  std::vector<std::vector<uint8_t>> frames;
  boost::system::error_code end;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          UDPFrame f = co_await ReadUDPFrame(reader);
          if (f.ec) {
            end = f.ec;
            co_return;
          }
          frames.push_back(std::move(f.payload));
        }
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        boost::system::error_code ec;
        co_await asio::async_write(writer, asio::buffer(data, size),
                                   asio::redirect_error(asio::use_awaitable, ec));
        writer.shutdown(asio::socket_base::shutdown_send, ec);
      },
      asio::detached);
  io.restart();
  io.run();

  size_t at = 0, i = 0;
  while (size - at >= 2) {
    size_t n = (size_t(data[at]) << 8) | data[at + 1];
    if (size - at - 2 < n) break;
    if (i >= frames.size() || frames[i] != std::vector<uint8_t>(data + at + 2, data + at + 2 + n)) {
      __builtin_trap();
    }
    ++i;
    at += 2 + n;
  }
  bool clean = at == size;
  if (i != frames.size()) __builtin_trap();
  if (clean != (end == asio::error::eof)) __builtin_trap();
  if (!clean && end != UnexpectedEndError()) __builtin_trap();
  return 0;
}
