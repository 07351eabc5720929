#include "client/udp_batch.h"

#include <algorithm>
#include <cstring>

namespace kestrune {

size_t ParseFrames(const uint8_t* p, size_t len, size_t& at, std::span<iovec> payloads) {
  size_t k = 0;
  while (k < payloads.size() && len - at >= 2) {
    const size_t n = (size_t(p[at]) << 8) | p[at + 1];
    if (len - at - 2 < n) break;
    payloads[k++] = {const_cast<uint8_t*>(p) + at + 2, n};
    at += 2 + n;
  }
  return k;
}

void CopyUnsent(std::span<const iovec> frames, size_t sent, std::vector<uint8_t>& out) {
  size_t total = 0;
  for (const iovec& f : frames) total += f.iov_len;
  out.resize(total - std::min(sent, total));
  size_t pos = 0, at = 0;
  for (const iovec& f : frames) {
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
