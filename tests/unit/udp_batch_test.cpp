#include "client/udp_batch.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "common/udp_frame.h"

namespace kestrune {
namespace {

std::vector<uint8_t> Frames(const std::vector<size_t>& sizes) {
  std::vector<uint8_t> wire;
  uint8_t fill = 0;
  for (size_t n : sizes) {
    const auto h = FrameHeader(n);
    wire.insert(wire.end(), h.begin(), h.end());
    for (size_t i = 0; i < n; ++i) wire.push_back(fill++);
  }
  return wire;
}

TEST(UDPBatch, ParsesFramesOfZeroAndLargestLengthAndLeavesACutFrame) {
  auto wire = Frames({0, 65535, 3, 0});
  const size_t whole = wire.size();
  const auto cut = FrameHeader(10);
  wire.insert(wire.end(), cut.begin(), cut.end());
  wire.insert(wire.end(), 4, 0xee);  // 4 of 10 payload bytes

  std::array<iovec, 64> iov{};
  size_t at = 0;
  ASSERT_EQ(ParseFrames(wire.data(), wire.size(), at, iov), 4u);
  EXPECT_EQ(at, whole);
  EXPECT_EQ(iov[0].iov_len, 0u);
  EXPECT_EQ(iov[1].iov_len, 65535u);
  EXPECT_EQ(iov[1].iov_base, wire.data() + 4);
  EXPECT_EQ(iov[2].iov_len, 3u);
  EXPECT_EQ(iov[3].iov_len, 0u);
  // Only the cut frame is left; a lone header byte is left the same way.
  EXPECT_EQ(ParseFrames(wire.data(), wire.size(), at, iov), 0u);
  EXPECT_EQ(at, whole);
  EXPECT_EQ(ParseFrames(wire.data(), whole + 1, at, iov), 0u);
}

TEST(UDPBatch, ParsesAtMostTheRoomGiven) {
  const auto wire = Frames({1, 2, 3});
  std::array<iovec, 2> iov{};
  size_t at = 0;
  EXPECT_EQ(ParseFrames(wire.data(), wire.size(), at, iov), 2u);
  EXPECT_EQ(at, 2u + 1 + 2 + 2);
  EXPECT_EQ(ParseFrames(wire.data(), wire.size(), at, iov), 1u);
  EXPECT_EQ(at, wire.size());
}

// A write into a full socket may stop anywhere in a batch: inside a header,
// inside a payload, on a boundary. What is kept must be exactly the rest.
TEST(UDPBatch, KeepsExactlyWhatAPartialWriteLeft) {
  const auto wire = Frames({5, 0, 300, 1});
  std::vector<iovec> frames;
  for (size_t at = 0; at < wire.size();) {
    const size_t n = 2 + ((size_t(wire[at]) << 8) | wire[at + 1]);
    frames.push_back({const_cast<uint8_t*>(wire.data()) + at, n});
    at += n;
  }
  for (size_t sent : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(9), size_t(200),
                      wire.size() - 1, wire.size()}) {
    SCOPED_TRACE(sent);
    std::vector<uint8_t> out{42};
    CopyUnsent(frames, sent, out);
    EXPECT_TRUE(out == std::vector<uint8_t>(wire.begin() + long(sent), wire.end()));
  }
}

}  // namespace
}  // namespace kestrune
