/*
 * Checks the framing that carries UDP datagrams over a TCP stream: a two-byte length, high byte
 * first, followed by the payload. Coroutine reads and writes run over a real loopback connection,
 * while sealing and parsing work on plain buffers. Both are held to the same bytes, including
 * empty frames, the 65535-byte maximum and streams that stop early.
 */
#include "proto/udp_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <vector>

#include "frame_stream.h"

namespace kestrune {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A connected loopback TCP pair: frames are written on `a` and read on `b`.
struct Pair {
  // Port 0 lets the system choose a free one. Connecting before accepting works on a single thread
  // because the listening socket queues the connection.
  Pair() {
    tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    a.connect(acc.local_endpoint());
    acc.accept(b);
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    // Runs one coroutine to completion on the calling thread. After run() has used up its work the
    // context is stopped, and without restart() the next call would return at once. get() passes
    // on any exception from the task.
    auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    io.restart();
    return fut.get();
  }

  // Everything `b` receives until `a` is closed.
  std::vector<uint8_t> drain() {
    // Closing `a` is what ends the read; the resulting end-of-file error is expected and dropped.
    a.close();
    std::vector<uint8_t> all;
    boost::system::error_code ec;
    asio::read(b, asio::dynamic_buffer(all), ec);
    return all;
  }

  // Declared before the sockets, so it is built first and destroyed last.
  asio::io_context io;
  tcp::socket a{io}, b{io};
};

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> p(n);
  // Multiples of 7 alone would repeat every 256 bytes. The i / 251 term shifts them, so byte 0 is
  // 0 but byte 256 is 1, and misplaced data shows up.
  for (size_t i = 0; i < n; ++i) p[i] = uint8_t(i * 7 + i / 251);
  return p;
}

TEST(UDPFrame, WritesLengthThenPayloadCuttingAt65535) {
  struct Case {
    size_t size, sent;
    uint8_t hi, lo;
  };
  for (Case c : {Case{0, 0, 0, 0}, Case{1, 1, 0, 1}, Case{65535, 65535, 0xff, 0xff},
                 Case{70000, 65535, 0xff, 0xff}}) {
    SCOPED_TRACE(c.size);
    Pair p;
    const auto payload = Pattern(c.size);
    EXPECT_FALSE(p.run(WriteUDPFrame(p.a, payload)));
    const auto wire = p.drain();
    // A 70000-byte payload leaves 65537 bytes on the wire: the header and the first 65535. The
    // other 4465 are dropped, not sent as a second frame.
    ASSERT_EQ(wire.size(), 2 + c.sent);
    EXPECT_EQ(wire[0], c.hi);
    EXPECT_EQ(wire[1], c.lo);
    EXPECT_TRUE(std::equal(wire.begin() + 2, wire.end(), payload.begin()));
  }
}

TEST(UDPFrame, ReadsFramesBackToBack) {
  Pair p;
  const std::vector<std::vector<uint8_t>> frames{Pattern(0), Pattern(1), Pattern(65535), Pattern(0),
                                                 Pattern(1400)};
  // Everything is written before anything is read, so the socket buffers have to hold all five
  // frames, about 67 KB.
  for (const auto& f : frames) ASSERT_FALSE(p.run(WriteUDPFrame(p.a, f)));
  p.a.close();
  for (const auto& want : frames) {
    auto got = p.run(ReadUDPFrame(p.b));
    ASSERT_FALSE(got.ec) << got.ec.message();
    EXPECT_EQ(got.payload, want);
  }
  // The stream ends on a frame boundary, which is a plain end of file.
  EXPECT_EQ(p.run(ReadUDPFrame(p.b)).ec, asio::error::eof);
}

// An end before any header byte is a normal close. An end inside the header or payload is a
// different error, and the part already received is not handed out: the last case promises 5 bytes
// and brings 2.
TEST(UDPFrame, TruncatedStreamsFailWithoutPayload) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool cleanEnd;
  };
  const std::vector<Case> cases{
      {"nothing", {}, true},
      {"one header byte", {0x00}, false},
      {"short payload", {0x00, 0x05, 0x61, 0x62}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    asio::write(p.a, asio::buffer(c.bytes));
    p.a.close();
    auto got = p.run(ReadUDPFrame(p.b));
    EXPECT_TRUE(got.payload.empty());
    EXPECT_EQ(got.ec,
              c.cleanEnd ? boost::system::error_code(asio::error::eof) : UnexpectedEndError());
  }
}

// A frame built in place carries the same bytes as one written whole, and
// its header reads back as its length.
TEST(UDPFrame, SealsFramesInPlaceAndReadsTheirLengthBack) {
  // 255 and 256 lie on either side of the point where the length needs the high byte.
  for (size_t n : {size_t(0), size_t(1), size_t(255), size_t(256), size_t(65535)}) {
    SCOPED_TRACE(n);
    // The filler is non-zero, so a header byte left unwritten would differ from the real frame.
    std::vector<uint8_t> slot(kMaxFrameBytes, 0xee);
    const auto payload = Pattern(n);
    std::copy(payload.begin(), payload.end(), slot.begin() + kFrameHeaderBytes);
    const size_t bytes = SealFrame(slot.data(), n);
    ASSERT_EQ(bytes, FrameBytes(n));
    slot.resize(bytes);
    Pair p;
    EXPECT_FALSE(p.run(WriteUDPFrame(p.a, payload)));
    EXPECT_TRUE(p.drain() == slot);
    EXPECT_EQ(FramePayloadLength(slot.data()), n);
  }
}

TEST(UDPFrame, ParsesFramesOfZeroAndLargestLengthAndLeavesACutFrame) {
  auto wire = Frames({0, 65535, 3, 0});
  const size_t whole = wire.size();
  const auto cut = FrameHeader(10);
  wire.insert(wire.end(), cut.begin(), cut.end());
  wire.insert(wire.end(), 4, 0xee);  // 4 of 10 payload bytes

  std::array<iovec, 64> iov{};
  size_t at = 0;
  ASSERT_EQ(ParseFrames(wire.data(), wire.size(), at, iov), 4u);
  // The position stops after the last whole frame: 2 + 65537 + 5 + 2 = 65546.
  EXPECT_EQ(at, whole);
  EXPECT_EQ(iov[0].iov_len, 0u);
  EXPECT_EQ(iov[1].iov_len, 65535u);
  // The empty first frame takes 2 bytes and the second header 2 more, so the payload starts at
  // offset 4. The entries point into the buffer, so it must stay in place while they are used.
  EXPECT_EQ(iov[1].iov_base, wire.data() + 4);
  EXPECT_EQ(iov[2].iov_len, 3u);
  EXPECT_EQ(iov[3].iov_len, 0u);
  // Only the cut frame is left; a lone header byte is left the same way.
  EXPECT_EQ(ParseFrames(wire.data(), wire.size(), at, iov), 0u);
  EXPECT_EQ(at, whole);
  EXPECT_EQ(ParseFrames(wire.data(), whole + 1, at, iov), 0u);
}

// The size of the array limits each call, and `at` lets the next one resume. Two frames take 3 + 4
// = 7 bytes, and the second call reads the last 5.
TEST(UDPFrame, ParsesAtMostTheRoomGiven) {
  const auto wire = Frames({1, 2, 3});
  std::array<iovec, 2> iov{};
  size_t at = 0;
  EXPECT_EQ(ParseFrames(wire.data(), wire.size(), at, iov), 2u);
  EXPECT_EQ(at, 2u + 1 + 2 + 2);
  EXPECT_EQ(ParseFrames(wire.data(), wire.size(), at, iov), 1u);
  EXPECT_EQ(at, wire.size());
}

}  // namespace
}  // namespace kestrune
