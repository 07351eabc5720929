#pragma once

#include <sys/uio.h>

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
// Everything that reads or writes frames goes through this file: the
// frame-at-a-time reader and writer, and the helpers that build and parse
// frames in place in a buffer of many.
inline constexpr size_t kMaxUDPPayload = 65535;
inline constexpr size_t kFrameHeaderBytes = 2;
// The largest frame: a header and the largest payload.
inline constexpr size_t kMaxFrameBytes = kFrameHeaderBytes + kMaxUDPPayload;

// The bytes a frame with an n-byte payload takes on the stream.
constexpr size_t FrameBytes(size_t n) {
  return kFrameHeaderBytes + n;
}

// The failure of a stream that ended in the middle of a frame. A stream that
// ends cleanly between frames reports boost::asio::error::eof instead.
boost::system::error_code UnexpectedEndError();

// The two length bytes for a payload already cut to kMaxUDPPayload.
std::array<uint8_t, kFrameHeaderBytes> FrameHeader(size_t n);

// The payload length that the two length bytes at `header` announce.
size_t FramePayloadLength(const uint8_t* header);

// Frames built in place: the payload goes to slot + kFrameHeaderBytes, at
// most kMaxUDPPayload bytes of it, and SealFrame writes the header in front.
// Returns the frame's size.
size_t SealFrame(uint8_t* slot, size_t n);

// Incremental parsing of a stream read in pieces of any size: finds the
// complete frames in p[at, len), at most payloads.size() of them, and points
// one iovec at each one's payload. Returns how many it found and moves `at`
// past them. A frame cut short by `len` stays behind for the caller to keep
// and to parse again once the bytes after it have come; a caller that uses
// only the first few frames found moves its own position on by FrameBytes
// of each one's payload.
size_t ParseFrames(const uint8_t* p, size_t len, size_t& at, std::span<iovec> payloads);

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
  std::array<uint8_t, kFrameHeaderBytes> header{};
  size_t got = co_await asio::async_read(s, asio::buffer(header),
                                         asio::redirect_error(asio::use_awaitable, f.ec));
  if (f.ec) {
    if (f.ec == asio::error::eof && got > 0) f.ec = UnexpectedEndError();
    co_return f;
  }
  const size_t n = FramePayloadLength(header.data());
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
