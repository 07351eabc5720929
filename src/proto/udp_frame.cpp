/*
 * Builds and parses length-prefixed datagram frames in place, without copying payloads.
 */
#include "proto/udp_frame.h"

#include <cstring>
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
  // Static because an error_code only points to its category; the value is 1 because 0 would mean
  // success.
  static const FrameCategory category;
  return {1, category};
}

std::array<uint8_t, kFrameHeaderBytes> FrameHeader(size_t n) {
  // 300 becomes 1 and 44, read back as 256 + 44.
  return {uint8_t(n >> 8), uint8_t(n & 0xff)};
}

size_t FramePayloadLength(const uint8_t* header) {
  return (size_t(header[0]) << 8) | header[1];
}

size_t SealFrame(uint8_t* slot, size_t n) {
  const auto header = FrameHeader(n);
  std::memcpy(slot, header.data(), header.size());
  return FrameBytes(n);
}

size_t ParseFrames(const uint8_t* p, size_t len, size_t& at, std::span<iovec> payloads) {
  size_t k = 0;
  while (k < payloads.size() && len - at >= kFrameHeaderBytes) {
    const size_t n = FramePayloadLength(p + at);
    // An incomplete frame leaves `at` on its header: with 5 bytes left and a length of 4, only 3
    // payload bytes are there.
    if (len - at - kFrameHeaderBytes < n) break;
    payloads[k++] = {const_cast<uint8_t*>(p) + at + kFrameHeaderBytes, n};
    at += FrameBytes(n);
  }
  return k;
}

}  // namespace kestrune
