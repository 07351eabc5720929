#include "client/udp_batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/udp_frame.h"
#include "frame_stream.h"

namespace kestrune {
namespace {

// A write into a full socket may stop anywhere in a batch: inside a header,
// inside a payload, on a boundary. What is kept must be exactly the rest.
TEST(UDPBatch, KeepsExactlyWhatAPartialWriteLeft) {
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
    std::vector<uint8_t> out{42};
    CopyUnsent(frames, sent, out);
    EXPECT_TRUE(out == std::vector<uint8_t>(wire.begin() + long(sent), wire.end()));
  }
}

}  // namespace
}  // namespace kestrune
