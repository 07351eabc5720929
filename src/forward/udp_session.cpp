#include "forward/udp_session.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "common/timefmt.h"
#include "forward/forward_common.h"
#include "forward/socket_send.h"
#include "forward/window_watch.h"
#include "proto/udp_frame.h"

namespace kestrune {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Datagrams taken from the local socket, and frames handed to it, per
// system call.
constexpr size_t kBatch = 64;
// One frame as it goes out, built in place: the payload is received behind
// the room for its header.
constexpr size_t kSlot = kMaxFrameBytes;
// Bytes read from the data channel per call.
constexpr size_t kFrameRead = 256 * 1024;
// The frame reader's room: one read behind an unsent remainder, which is
// never more than what the room held before.
constexpr size_t kInRoom = kFrameRead + kSlot;
// Each session's own receive area for the data channel: room for a frame
// of a datagram that fits an Ethernet packet, the usual size, so that a
// wake-up for one such frame (or a few small ones) takes one read.
constexpr size_t kArea = 2048;

// A thread's batch buffers. Every handler that uses them runs to its end
// without waiting, and copies whatever must wait into its session, so one
// set per thread serves every session; pages that no datagram touched are
// never backed by memory.
struct Batch {
  Batch() {
    for (size_t i = 0; i < kBatch; ++i) {
      takeIov[i] = {slot(i) + kFrameHeaderBytes, kMaxUDPPayload};
      take[i].msg_hdr.msg_iov = &takeIov[i];
      take[i].msg_hdr.msg_iovlen = 1;
    }
  }

  std::unique_ptr<uint8_t[]> slots{new uint8_t[kBatch * kSlot]};
  std::unique_ptr<uint8_t[]> in{new uint8_t[kInRoom]};
  // The receive headers, one per slot, built once: the kernel only writes
  // their lengths and flags back.
  std::array<mmsghdr, kBatch> take{};
  std::array<iovec, kBatch> takeIov{};
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  std::array<iovec, kBatch> frames{};

  uint8_t* slot(size_t i) { return slots.get() + i * kSlot; }
};

Batch& ThreadBatch() {
  thread_local Batch b;
  return b;
}

// One UDP session once its data channel is announced. The local-to-server
// side ends the session: on a receive failure, at the idle deadline, on a
// failed frame write, or after a batch once the server-to-local side has
// stopped. Handlers run on the session's strand, so the plain fields need
// no lock.
class UDPSession : public std::enable_shared_from_this<UDPSession> {
 public:
  UDPSession(std::shared_ptr<LocalTunnel> entry, udp::socket sock, tcp::socket data,
             Timing::ms idle)
      : entry_(std::move(entry)),
        sock_(std::move(sock)),
        data_(std::move(data)),
        idleTimer_(data_.get_executor()),
        idle_(idle),
        deadline_(Clock::now() + idle) {}

  void start() {
    window_.watch({data_.native_handle()});
    watchIdle();
    waitData();
    waitLocal();
  }

 private:
  // --- local to server ---

  void waitLocal() {
    receiving_ = true;
    sock_.async_wait(udp::socket::wait_read, [self = shared_from_this()](auto ec) {
      self->receiving_ = false;
      if (ec) return self->end();
      self->fromLocal();
    });
  }

  // Takes up to a batch of datagrams and writes all their frames in one
  // gathered write; repeats while batches come full.
  void fromLocal() {
    Batch& b = ThreadBatch();
    for (;;) {
      const int n = ::recvmmsg(sock_.native_handle(), b.take.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && WouldBlock(errno)) return waitLocal();
      if (n <= 0) return end();
      deadline_ = Clock::now() + idle_;
      size_t total = 0;
      int64_t payload = 0;
      for (size_t i = 0; i < size_t(n); ++i) {
        const size_t len = b.take[i].msg_len;
        const size_t bytes = SealFrame(b.slot(i), len);
        b.frames[i] = {b.slot(i), bytes};
        total += bytes;
        payload += int64_t(len);
      }
      const std::span<const iovec> frames(b.frames.data(), size_t(n));
      const Sent sent = SendGathered(data_.native_handle(), frames);
      if (sent.failed) return end();
      if (sent.bytes < total) {
        out_.keepRest(frames, sent.bytes);
        outPayload_ = payload;
        return waitDataWritable();
      }
      forwarded(payload);
      if (done_) return end();
      if (size_t(n) < kBatch) return waitLocal();
    }
  }

  void waitDataWritable() {
    data_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](auto ec) {
      if (ec) return self->end();
      self->flushOut();
    });
  }

  void flushOut() {
    if (out_.flush(data_.native_handle()).failed) return end();
    if (!out_.empty()) return waitDataWritable();
    forwarded(outPayload_);
    if (done_) return end();
    fromLocal();
  }

  void forwarded(int64_t payload) {
    entry_->outBytes.fetch_add(payload);
    entry_->lastActive.store(UnixNow());
  }

  // Ends the receive wait once the local target has been silent for the
  // idle time; sleeps until the deadline instead of rearming per datagram.
  void watchIdle() {
    idleTimer_.expires_at(std::max(deadline_, Clock::now() + std::min<Timing::ms>(idle_, 1s)));
    idleTimer_.async_wait([self = shared_from_this()](auto ec) {
      if (ec || self->over_) return;
      if (self->receiving_ && Clock::now() >= self->deadline_) return self->end();
      self->watchIdle();
    });
  }

  void end() {
    if (over_) return;
    over_ = true;
    CountEnd(*entry_);
    idleTimer_.cancel();
    window_.unwatch();
    CloseQuietly(data_);
    CloseQuietly(sock_);
  }

  // --- server to local ---

  // Waits with a receive into the session's own area rather than a wait
  // for readability. A readiness wait re-arms the channel's registration
  // each time, and with it the writability left over from the dial, which
  // wakes the thread a second time for nothing; the receive tries the
  // channel once, then waits on the registration as it stands and takes the
  // bytes in the same wake-up that announces them.
  void waitData() {
    data_.async_receive(asio::buffer(area_), [self = shared_from_this()](auto ec, size_t n) {
      if (ec) return self->stopIncoming();
      self->fromServer(n, n == self->area_.size());
    });
  }

  // Delivers what was kept and the `fresh` bytes in the area; while a read
  // may have left more in the channel (`more`), reads on behind them and
  // sends the complete frames' payloads a batch per call. A partial frame,
  // and frames the local socket would not take, wait in the session.
  void fromServer(size_t fresh, bool more) {
    Batch& b = ThreadBatch();
    size_t len = takeKept(b);
    std::memcpy(b.in.get() + len, area_.data(), fresh);
    len += fresh;
    for (;;) {
      bool ended = false;
      // A room already full is read on once its frames have gone.
      if (more && len < kInRoom) {
        const size_t room = kInRoom - len;
        const ssize_t n = ::recv(data_.native_handle(), b.in.get() + len, room, MSG_DONTWAIT);
        more = n > 0 && size_t(n) == room;
        if (n > 0)
          len += size_t(n);
        else
          ended = n == 0 || (!WouldBlock(errno) && errno != EINTR);
      }
      size_t off = 0;
      const Deliver d = deliver(b, len, off);
      if (d == Deliver::Failed) return stopIncoming();
      in_.assign(b.in.get() + off, b.in.get() + len);
      if (d == Deliver::Blocked) return waitLocalWritable();
      // The end of the stream also in the middle of a frame: either way
      // this direction is over.
      if (ended) return stopIncoming();
      if (!more) return waitData();
      len = takeKept(b);
    }
  }

  // Moves the bytes kept from earlier reads to the front of b.in; their size.
  size_t takeKept(Batch& b) {
    const size_t have = in_.size();
    if (have > 0) std::memcpy(b.in.get(), in_.data(), have);
    std::vector<uint8_t>().swap(in_);
    return have;
  }

  enum class Deliver { All, Blocked, Failed };

  // Sends the complete frames in b.in[off, len), advancing off past those
  // the local socket took.
  Deliver deliver(Batch& b, size_t len, size_t& off) {
    const uint8_t* p = b.in.get();
    for (;;) {
      size_t scan = off;
      const size_t k = ParseFrames(p, len, scan, b.iov);
      for (size_t i = 0; i < k; ++i) {
        b.msgs[i] = {};
        b.msgs[i].msg_hdr.msg_iov = &b.iov[i];
        b.msgs[i].msg_hdr.msg_iovlen = 1;
      }
      if (k == 0) return Deliver::All;
      int s = ::sendmmsg(sock_.native_handle(), b.msgs.data(), unsigned(k), MSG_DONTWAIT);
      if (s < 0 && errno == EINTR) continue;
      if (s < 0 && !WouldBlock(errno)) return Deliver::Failed;
      s = std::max(s, 0);
      int64_t payload = 0;
      for (int i = 0; i < s; ++i) {
        payload += int64_t(b.iov[size_t(i)].iov_len);
        off += FrameBytes(b.iov[size_t(i)].iov_len);
      }
      if (s > 0) {
        entry_->inBytes.fetch_add(payload);
        entry_->lastActive.store(UnixNow());
      }
      if (size_t(s) < k) return Deliver::Blocked;
    }
  }

  void waitLocalWritable() {
    sock_.async_wait(udp::socket::wait_write, [self = shared_from_this()](auto ec) {
      if (ec) return self->stopIncoming();
      self->fromServer(0, true);
    });
  }

  // With the data channel gone nothing from the local target can reach the
  // server: a session waiting for the target ends now rather than at its
  // idle deadline, which would hold both sockets for up to 90 s.
  void stopIncoming() {
    done_ = true;
    std::vector<uint8_t>().swap(in_);
    boost::system::error_code ec;
    if (receiving_) sock_.cancel(ec);
  }

  std::shared_ptr<LocalTunnel> entry_;
  udp::socket sock_;
  tcp::socket data_;
  asio::steady_timer idleTimer_;
  const Timing::ms idle_;
  // The receive deadline, moved on with every batch; the idle watch
  // compares against it instead of rearming a timer per datagram.
  Clock::time_point deadline_;
  bool receiving_ = false;
  bool done_ = false;  // the server-to-local side has stopped
  bool over_ = false;
  Unsent out_;                       // frames the data channel has not taken yet
  int64_t outPayload_ = 0;           // their payload bytes, counted once written
  std::vector<uint8_t> in_;          // bytes from the server not delivered yet
  std::array<uint8_t, kArea> area_;  // the data channel's pending receive
  WindowWatch window_;
};

}  // namespace

void StartUDPSession(std::shared_ptr<LocalTunnel> entry, udp::socket sock, tcp::socket data,
                     Timing::ms idle) {
  std::make_shared<UDPSession>(std::move(entry), std::move(sock), std::move(data), idle)->start();
}

}  // namespace kestrune
