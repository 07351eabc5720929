#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "proto/udp_frame.h"

namespace kestrune {

// The bytes of back-to-back datagram frames with payloads of these sizes;
// the payload bytes count up from 0 across the whole stream.
inline std::vector<uint8_t> Frames(const std::vector<size_t>& sizes) {
  std::vector<uint8_t> wire;
  uint8_t fill = 0;
  for (size_t n : sizes) {
    const auto h = FrameHeader(n);
    wire.insert(wire.end(), h.begin(), h.end());
    for (size_t i = 0; i < n; ++i) wire.push_back(fill++);
  }
  return wire;
}

}  // namespace kestrune
