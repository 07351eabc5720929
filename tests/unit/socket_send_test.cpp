#include "forward/socket_send.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "frame_stream.h"

namespace kestrune {
namespace {

// A connected, non-blocking stream socket pair: sends on `a`, reads on `b`.
struct Pair {
  Pair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds); }
  ~Pair() {
    ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
  }
  int a() const { return fds[0]; }

  // Everything `b` has now.
  std::vector<uint8_t> drain() {
    std::vector<uint8_t> all;
    uint8_t buf[65536];
    for (ssize_t n; (n = ::read(fds[1], buf, sizeof buf)) > 0;) all.insert(all.end(), buf, buf + n);
    return all;
  }
  void closeB() {
    ::close(fds[1]);
    fds[1] = -1;
  }

  int fds[2] = {-1, -1};
};

// A gathered send into a full socket may stop anywhere in a batch: inside a
// header, inside a payload, on a boundary. What is kept must be exactly the
// rest, and a flush sends exactly that.
TEST(SocketSend, KeepsExactlyWhatAPartialWriteLeft) {
  const auto wire = Frames({5, 0, 300, 1});
  std::vector<iovec> frames;
  for (size_t at = 0; at < wire.size();) {
    const size_t n = FrameBytes(FramePayloadLength(wire.data() + at));
    frames.push_back({const_cast<uint8_t*>(wire.data()) + at, n});
    at += n;
  }
  for (size_t sent : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(9), size_t(200),
                      wire.size() - 1, wire.size()}) {
    SCOPED_TRACE(sent);
    Pair p;
    Unsent out;
    out.keep("*", 1);
    out.keepRest(frames, sent);
    const Sent s = out.flush(p.a());
    EXPECT_FALSE(s.failed);
    EXPECT_EQ(s.bytes, wire.size() - sent);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(p.drain() == std::vector<uint8_t>(wire.begin() + long(sent), wire.end()));
  }
}

// A send stops where the socket is full without failing; what it left goes
// out in order by flushes as the reader makes room. A peer that is gone
// makes the next send fail, without a signal.
TEST(SocketSend, SendsWhatTheSocketTakesThenFailsOnceThePeerIsGone) {
  Pair p;
  std::vector<uint8_t> bytes(4 << 20);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 31 + i / 4096);
  const Sent first = SendNow(p.a(), bytes.data(), bytes.size());
  ASSERT_FALSE(first.failed);
  ASSERT_GT(first.bytes, 0u);
  ASSERT_LT(first.bytes, bytes.size());
  Unsent rest;
  rest.keep(bytes.data() + first.bytes, bytes.size() - first.bytes);
  std::vector<uint8_t> got = p.drain();
  size_t flushed = 0;
  for (int round = 0; round < 10000 && !rest.empty(); ++round) {
    const Sent s = rest.flush(p.a());
    ASSERT_FALSE(s.failed);
    flushed += s.bytes;
    const auto more = p.drain();
    got.insert(got.end(), more.begin(), more.end());
  }
  EXPECT_TRUE(rest.empty());
  EXPECT_EQ(first.bytes + flushed, bytes.size());
  EXPECT_TRUE(got == bytes);

  p.closeB();
  EXPECT_TRUE(SendNow(p.a(), "x", 1).failed);
  Unsent kept;
  kept.keep("x", 1);
  EXPECT_TRUE(kept.flush(p.a()).failed);
  EXPECT_FALSE(kept.empty());
}

}  // namespace
}  // namespace kestrune
