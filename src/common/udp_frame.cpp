/*
 * Supplies what the frame templates share: the error for a truncated stream and the length prefix.
 */
#include "common/udp_frame.h"

#include <string>

namespace kestrune {

namespace {

class FrameCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "udpframe"; }
  std::string message(int) const override { return "unexpected EOF"; }
};

}  // namespace

boost::system::error_code UnexpectedEndError() {
  // Static because an error_code keeps only a pointer to its category.
  static const FrameCategory category;
  return {1, category};
}

std::array<uint8_t, 2> FrameHeader(size_t n) {
  // 300 is 0x012c, sent as 0x01, 0x2c.
  return {uint8_t(n >> 8), uint8_t(n & 0xff)};
}

}  // namespace kestrune
