/*
 * Sizes the buffer in a first pass over the frames, then copies each frame's unsent tail in a
 * second.
 */
#include "client/udp_batch.h"

#include <algorithm>
#include <cstring>

namespace kestrune {

void CopyUnsent(std::span<const iovec> frames, size_t sent, std::vector<uint8_t>& out) {
  size_t total = 0;
  for (const iovec& f : frames) total += f.iov_len;
  out.resize(total - std::min(sent, total));
  size_t pos = 0, at = 0;
  for (const iovec& f : frames) {
    // Frames of 4 and 6 bytes with sent = 5 skip 4 and 1, leaving 5 bytes.
    const size_t skip = sent > pos ? std::min(sent - pos, f.iov_len) : 0;
    if (f.iov_len > skip) {
      std::memcpy(out.data() + at, static_cast<const uint8_t*>(f.iov_base) + skip,
                  f.iov_len - skip);
      at += f.iov_len - skip;
    }
    pos += f.iov_len;
  }
}

}  // namespace kestrune
