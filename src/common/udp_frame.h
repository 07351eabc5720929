#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kestrune {

// A datagram frame on a data channel: two length bytes, big-endian, then
// that many payload bytes. Nothing else, frames follow each other directly.
inline constexpr size_t kMaxUDPPayload = 65535;

// The failure of a stream that ended in the middle of a frame. A stream that
// ends cleanly between frames reports boost::asio::error::eof instead.
boost::system::error_code UnexpectedEndError();

// The two length bytes for a payload already cut to kMaxUDPPayload.
std::array<uint8_t, 2> FrameHeader(size_t n);

struct UDPFrame {
  std::vector<uint8_t> payload;  // exactly the frame's length
  boost::system::error_code ec;  // set on failure; payload is then empty
};

// Writes one frame; a payload over 65535 bytes is cut to its first 65535.
// Header and payload go out in one gathered write: the same bytes as two
// writes, one system call less per datagram.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> WriteUDPFrame(Stream& s,
                                                                std::span<const uint8_t> payload) {
  if (payload.size() > kMaxUDPPayload) payload = payload.first(kMaxUDPPayload);
  const auto header = FrameHeader(payload.size());
  const std::array<boost::asio::const_buffer, 2> bufs{
      boost::asio::buffer(header), boost::asio::buffer(payload.data(), payload.size())};
  boost::system::error_code ec;
  co_await boost::asio::async_write(s, bufs,
                                    boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return ec;
}

// Reads one frame. The end of the stream before the first byte is eof; an end
// after it (inside the header or the payload) is UnexpectedEndError().
template <class Stream>
boost::asio::awaitable<UDPFrame> ReadUDPFrame(Stream& s) {
  namespace asio = boost::asio;
  UDPFrame f;
  std::array<uint8_t, 2> header{};
  size_t got = co_await asio::async_read(s, asio::buffer(header),
                                         asio::redirect_error(asio::use_awaitable, f.ec));
  if (f.ec) {
    if (f.ec == asio::error::eof && got > 0) f.ec = UnexpectedEndError();
    co_return f;
  }
  const size_t n = (size_t(header[0]) << 8) | header[1];
  if (n == 0) co_return f;
  f.payload.resize(n);
  co_await asio::async_read(s, asio::buffer(f.payload),
                            asio::redirect_error(asio::use_awaitable, f.ec));
  if (f.ec) {
    if (f.ec == asio::error::eof) f.ec = UnexpectedEndError();
    f.payload.clear();
  }
  co_return f;
}

}  // namespace kestrune
