#include "forward/socket_send.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kestrune {

namespace {

constexpr int kSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;

}  // namespace

bool WouldBlock(int err) {
  return err == EAGAIN || err == EWOULDBLOCK;
}

Sent SendNow(int fd, const void* p, size_t n) {
  Sent s;
  const auto* at = static_cast<const uint8_t*>(p);
  while (s.bytes < n) {
    const ssize_t m = ::send(fd, at + s.bytes, n - s.bytes, kSendFlags);
    if (m > 0) {
      s.bytes += size_t(m);
    } else if (m < 0 && errno == EINTR) {
      continue;
    } else {
      s.failed = !(m < 0 && WouldBlock(errno));
      break;
    }
  }
  return s;
}

Sent SendGathered(int fd, std::span<const iovec> parts) {
  msghdr m{};
  m.msg_iov = const_cast<iovec*>(parts.data());
  m.msg_iovlen = parts.size();
  for (;;) {
    const ssize_t sent = ::sendmsg(fd, &m, kSendFlags);
    if (sent >= 0) return {size_t(sent), false};
    if (errno == EINTR) continue;
    return {0, !WouldBlock(errno)};
  }
}

void Unsent::keep(const void* p, size_t n) {
  std::memcpy(room(n), p, n);
}

void Unsent::keepRest(std::span<const iovec> parts, size_t sent) {
  size_t total = 0;
  for (const iovec& f : parts) total += f.iov_len;
  uint8_t* out = room(total - std::min(sent, total));
  size_t pos = 0;
  for (const iovec& f : parts) {
    // Parts of 10, 20 and 5 bytes with `sent` = 15 need room for 20: the first part is skipped
    // whole, the second is copied from its byte 5 on, the third in full.
    const size_t skip = sent > pos ? std::min(sent - pos, f.iov_len) : 0;
    if (f.iov_len > skip) {
      std::memcpy(out, static_cast<const uint8_t*>(f.iov_base) + skip, f.iov_len - skip);
      out += f.iov_len - skip;
    }
    pos += f.iov_len;
  }
}

// The previous block is freed first, so the source given to keep must not lie inside it. The new
// bytes count as kept before the caller has filled them.
uint8_t* Unsent::room(size_t n) {
  bytes_.reset(new uint8_t[n]);
  off_ = 0;
  len_ = n;
  return bytes_.get();
}

void Unsent::drop(size_t n) {
  off_ += n;
  len_ -= n;
  if (len_ == 0) clear();
}

Sent Unsent::flush(int fd) {
  const Sent s = SendNow(fd, data(), len_);
  drop(s.bytes);
  return s;
}

void Unsent::clear() {
  bytes_.reset();
  off_ = 0;
  len_ = 0;
}

}  // namespace kestrune
