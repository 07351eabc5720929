#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kestrune {

// Finds the complete datagram frames in p[at, len), at most payloads.size()
// of them, and points one iovec at each one's payload. Returns how many it
// found and moves `at` past them; a frame cut short by `len` stays behind.
size_t ParseFrames(const uint8_t* p, size_t len, size_t& at, std::span<iovec> payloads);

// Copies what a gathered write of `frames` did not take (everything from
// byte `sent` of their concatenation on) into `out`, replacing its content.
void CopyUnsent(std::span<const iovec> frames, size_t sent, std::vector<uint8_t>& out);

}  // namespace kestrune
