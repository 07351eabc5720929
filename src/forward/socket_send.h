#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace kestrune {

// Sending on a non-blocking socket without waiting: what the socket does not
// take now is kept by the caller until the socket is writable again. A
// signal that interrupts a call is retried; no call raises SIGPIPE.

// Whether a non-blocking call failed only because it would have to wait.
bool WouldBlock(int err);

struct Sent {
  size_t bytes = 0;     // taken by the socket, also those before a failure
  bool failed = false;  // the socket failed (the peer is gone or reset)
};

// Sends p[0, n) until everything went or a send would block.
Sent SendNow(int fd, const void* p, size_t n);

// One gathered send of `parts`; what it did not take is for Unsent::keepRest.
Sent SendGathered(int fd, std::span<const iovec> parts);

// Bytes a socket did not take, kept in one heap block of their own until it
// takes them. Holds memory only while it holds bytes.
class Unsent {
 public:
  bool empty() const { return len_ == 0; }
  const uint8_t* data() const { return bytes_.get() + off_; }
  size_t size() const { return len_; }
  // The first n bytes went by other means; once all did, the memory is
  // freed.
  void drop(size_t n);

  // Keeps a copy of p[0, n), in place of whatever was kept.
  void keep(const void* p, size_t n);
  // Keeps what a gathered send of `parts` left: everything from byte `sent`
  // of their concatenation on.
  void keepRest(std::span<const iovec> parts, size_t sent);
  // Room for n bytes to keep, for the caller to fill.
  uint8_t* room(size_t n);

  // Sends what is kept as SendNow does; once all of it went, the memory is
  // freed.
  Sent flush(int fd);

  void clear();

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t off_ = 0, len_ = 0;
};

}  // namespace kestrune
