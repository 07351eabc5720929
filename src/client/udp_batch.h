#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kestrune {

// Copies what a gathered write of `frames` did not take (everything from
// byte `sent` of their concatenation on) into `out`, replacing its content.
void CopyUnsent(std::span<const iovec> frames, size_t sent, std::vector<uint8_t>& out);

}  // namespace kestrune
