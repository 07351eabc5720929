// The datagram frame codec on an arbitrary byte stream. The first byte seeds
// the cuts; the rest is the stream. The frame-at-a-time reader (over a socket
// pair, the whole stream at once) and the incremental parser the client runs
// (fed the stream in pieces of any size, with any room for frames, the caller
// taking any number of the frames found) must both give the frames that the
// bytes spell, and agree on the end: eof exactly at a frame boundary;
// otherwise an unexpected end for the reader and the cut frame left over for
// the parser.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <random>

#include "proto/udp_frame.h"

namespace asio = boost::asio;
using namespace kestrune;

namespace {

using Frames = std::vector<std::vector<uint8_t>>;

struct Read {
  Frames frames;
  boost::system::error_code end;
};

Read readWhole(std::span<const uint8_t> stream) {
  static asio::io_context io;
  asio::local::stream_protocol::socket reader(io), writer(io);
  asio::local::connect_pair(reader, writer);
  Read out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          UDPFrame f = co_await ReadUDPFrame(reader);
          if (f.ec) {
            out.end = f.ec;
            co_return;
          }
          out.frames.push_back(std::move(f.payload));
        }
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        boost::system::error_code ec;
        co_await asio::async_write(writer, asio::buffer(stream.data(), stream.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
        writer.shutdown(asio::socket_base::shutdown_send, ec);
      },
      asio::detached);
  io.restart();
  io.run();
  return out;
}

struct Parsed {
  Frames frames;
  size_t left = 0;  // bytes of a cut frame behind the last whole one
};

// As the client reads its data channel: each piece is put behind what was
// kept, the frames found are handed on, and whatever was not handed on is
// kept for the next piece.
Parsed parseInPieces(std::span<const uint8_t> stream, uint8_t seed) {
  std::minstd_rand cuts(seed);
  std::array<iovec, 64> payloads{};
  std::vector<uint8_t> kept;
  Parsed out;
  size_t done = 0;
  for (bool last = false; !last;) {
    const size_t piece =
        std::min(stream.size() - done, seed == 0 ? stream.size() : 1 + cuts() % 300);
    kept.insert(kept.end(), stream.begin() + long(done), stream.begin() + long(done + piece));
    done += piece;
    last = done == stream.size();
    size_t at = 0;
    for (;;) {
      const size_t room = seed == 0 ? payloads.size() : 1 + cuts() % payloads.size();
      size_t scan = at;
      const size_t k = ParseFrames(kept.data(), kept.size(), scan, std::span(payloads).first(room));
      // The destination may take only some of them; the rest waits with the
      // cut frame. Once the stream has ended, everything goes.
      const size_t taken = last || seed == 0 ? k : cuts() % (k + 1);
      for (size_t i = 0; i < taken; ++i) {
        const auto* p = static_cast<const uint8_t*>(payloads[i].iov_base);
        out.frames.emplace_back(p, p + payloads[i].iov_len);
        at += FrameBytes(payloads[i].iov_len);
      }
      if (taken == k && at != scan) __builtin_trap();
      if (k == 0 || taken < k) break;
    }
    kept.erase(kept.begin(), kept.begin() + long(at));
  }
  out.left = kept.size();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> stream(data + 1, size - 1);
  const Read read = readWhole(stream);
  const Parsed parsed = parseInPieces(stream, data[0]);

  // The frames as the bytes spell them, written out here on their own.
  size_t at = 0, i = 0;
  while (stream.size() - at >= 2) {
    size_t n = (size_t(stream[at]) << 8) | stream[at + 1];
    if (stream.size() - at - 2 < n) break;
    const std::vector<uint8_t> want(stream.begin() + long(at + 2),
                                    stream.begin() + long(at + 2 + n));
    if (i >= read.frames.size() || read.frames[i] != want) __builtin_trap();
    ++i;
    at += 2 + n;
  }
  bool clean = at == stream.size();
  if (i != read.frames.size()) __builtin_trap();
  if (clean != (read.end == asio::error::eof)) __builtin_trap();
  if (!clean && read.end != UnexpectedEndError()) __builtin_trap();
  if (parsed.frames != read.frames) __builtin_trap();
  if (parsed.left != stream.size() - at) __builtin_trap();
  return 0;
}
