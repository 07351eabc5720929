#include "forward/tls_relay.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <cerrno>
#include <memory>
#include <optional>

#include "forward/forward_common.h"
#include "forward/relay_poll.h"
#include "forward/scratch.h"
#include "forward/socket_send.h"
#include "forward/window_watch.h"

namespace kestrune {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Plain text moved per step, in the thread's scratch buffer: four full
// records read off the server before one send to the local connection, or
// one read off the local connection that OpenSSL then cuts into records.
constexpr size_t kStep = kScratchBytes;

constexpr uint32_t kTrouble = EPOLLHUP | EPOLLERR;

uint32_t EventsFor(TlsWait w) {
  return w == TlsWait::Writable ? EPOLLOUT : EPOLLIN | EPOLLRDHUP;
}

// A forwarded connection whose data channel speaks TLS. Slot 0 is the local
// connection, slot 1 the data channel; both live in the relay's poll from
// the start, so every event for either reaches one handler, which moves
// what there is with non-blocking calls until a call would block.
//
// Down is server to local: records are read until the scratch buffer is
// full or OpenSSL has to wait, then sent on at once. Up is local to server.
// A direction holds bytes (in `held`) only while its destination cannot take
// them; meanwhile it reads nothing more. Up's held bytes are plain text that
// OpenSSL has not taken yet and is given again, first, once the data
// channel is ready.
//
// Everything runs on the poll's strand. The poll owns the relay (`keep_`)
// from its start until it retires it.
class TlsRelay final : public PollMember, public std::enable_shared_from_this<TlsRelay> {
 public:
  TlsRelay(RelayPoll& poll, std::shared_ptr<LocalTunnel> entry, tcp::socket local,
           std::unique_ptr<TlsSocket> data)
      : poll_(poll), entry_(std::move(entry)), tls_(std::move(data)) {
    if (entry_) {
      down_.counter = &entry_->inBytes;
      up_.counter = &entry_->outBytes;
    }
    boost::system::error_code ec;
    fds_[0] = local.release(ec);
    fds_[1] = tls_->socket().release(ec);
  }

  // Reached with descriptors open only when the io_context goes away with
  // the connection still open.
  ~TlsRelay() override {
    window_.unwatch();
    closeFds();
  }

  void start() {
    // A bridge's local side is a socket pair, with no TCP settings to give.
    if (entry_) {
      window_.watch({fds_[0], fds_[1]});
    } else {
      window_.watch({fds_[1]});
    }
    poll_.adopt(this);
    keep_ = shared_from_this();
    for (int slot : {0, 1}) {
      if (!poll_.add(fds_[slot], 0, this, slot)) return fail();
    }
    // Bytes the server sent with the end of the handshake may already sit
    // in OpenSSL's buffer, where no event will tell of them.
    pumpDown();
    pumpUp();
    updateInterest();
  }

  void ready(int slot, uint32_t events) override {
    if (down_.wait != Wait::End && down_.fd == fds_[slot] && (events & (down_.events | kTrouble)))
      pumpDown();
    if (up_.wait != Wait::End && up_.fd == fds_[slot] && (events & (up_.events | kTrouble)))
      pumpUp();
    updateInterest();
  }

  void dropped() override {
    // May be the last owner: nothing of the relay is touched after this.
    std::shared_ptr<TlsRelay> last = std::move(keep_);
  }

 private:
  enum class Wait { Go, Descriptor, End };

  // What one direction waits for: `events` on `fd`, or its end.
  struct Way {
    Wait wait = Wait::Go;
    int fd = -1;
    uint32_t events = 0;
    Unsent held;
    int64_t written = 0;
    std::atomic<int64_t>* counter = nullptr;  // null for a bridge
    void on(int f, uint32_t e) {
      wait = Wait::Descriptor;
      fd = f;
      events = e;
    }
  };

  int local() const { return fds_[0]; }
  int data() const { return fds_[1]; }

  void pumpDown() {
    Way& w = down_;
    for (;;) {
      if (!w.held.empty()) {
        const Sent s = w.held.flush(local());
        w.written += int64_t(s.bytes);
        if (s.failed) return fail();
        if (!w.held.empty()) return w.on(local(), EPOLLOUT);
      }
      if (downEnded_) return endDown();
      char* buf = ThreadScratch();
      size_t got = 0;
      TlsStep last;
      while (got < kStep) {
        last = tls_->readNow(buf + got, kStep - got);
        if (last.wait != TlsWait::None || last.ec) break;
        got += last.bytes;
      }
      if (got > 0) {
        const Sent s = SendNow(local(), buf, got);
        w.written += int64_t(s.bytes);
        if (s.failed) return fail();
        if (s.bytes < got) w.held.keep(buf + s.bytes, got - s.bytes);
      }
      if (last.ec == asio::error::eof) {
        downEnded_ = true;
        if (w.held.empty()) return endDown();
        return w.on(local(), EPOLLOUT);
      }
      if (last.ec) return fail();
      if (!w.held.empty()) return w.on(local(), EPOLLOUT);
      if (last.wait != TlsWait::None) {
        if (last.wait == TlsWait::Readable) tls_->shrink();
        return w.on(data(), EventsFor(last.wait));
      }
    }
  }

  void pumpUp() {
    Way& w = up_;
    for (;;) {
      if (!w.held.empty() && !giveHeld()) return;
      if (w.wait == Wait::End) return;
      if (closing_) return closeUp();
      char* buf = ThreadScratch();
      const ssize_t n = ::recv(local(), buf, kStep, MSG_DONTWAIT);
      if (n == 0) {
        closing_ = true;
        return closeUp();
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (WouldBlock(errno)) return w.on(local(), EPOLLIN | EPOLLRDHUP);
        return fail();
      }
      size_t off = 0;
      while (off < size_t(n)) {
        const TlsStep s = tls_->writeNow(buf + off, size_t(n) - off);
        if (s.ec) return fail();
        if (s.wait != TlsWait::None) {
          w.held.keep(buf + off, size_t(n) - off);
          return w.on(data(), EventsFor(s.wait));
        }
        off += s.bytes;
        w.written += int64_t(s.bytes);
      }
    }
  }

  // Gives OpenSSL the plain text it did not take before; false while it
  // still waits (or the relay failed).
  bool giveHeld() {
    Way& w = up_;
    while (!w.held.empty()) {
      const TlsStep s = tls_->writeNow(w.held.data(), w.held.size());
      if (s.ec) {
        fail();
        return false;
      }
      if (s.wait != TlsWait::None) {
        w.on(data(), EventsFor(s.wait));
        return false;
      }
      w.held.drop(s.bytes);
      w.written += int64_t(s.bytes);
    }
    return true;
  }

  // The local side has ended: the closing alert, then the TCP half-close.
  void closeUp() {
    const TlsStep s = tls_->closeNow();
    if (s.wait != TlsWait::None) return up_.on(data(), EventsFor(s.wait));
    ::shutdown(data(), SHUT_WR);
    endWay(up_);
    // A UDP session closes its data channel outright once it ends: the
    // bridge does no less than the plain channel would.
    if (!entry_) fail();
  }

  void endDown() {
    ::shutdown(local(), SHUT_WR);
    endWay(down_);
  }

  void endWay(Way& w) {
    if (w.wait == Wait::End) return;
    w.wait = Wait::End;
    w.held.clear();
    if (w.counter) w.counter->fetch_add(w.written);
    if (++ended_ < 2) return;
    window_.unwatch();
    if (entry_) CountEnd(*entry_);
    closeFds();
    poll_.retire(this);
  }

  // A failure ends both directions, each with what it carried.
  void fail() {
    endWay(down_);
    endWay(up_);
  }

  // What a descriptor is watched for follows what the directions wait for.
  void updateInterest() {
    if (ended_ == 2) return;
    for (int slot : {0, 1}) {
      uint32_t want = 0;
      for (const Way* w : {&down_, &up_}) {
        if (w->wait == Wait::Descriptor && w->fd == fds_[slot]) want |= w->events;
      }
      if (want != interest_[slot]) {
        poll_.change(fds_[slot], want, this, slot);
        interest_[slot] = want;
      }
    }
  }

  // The local connection first, then the data channel.
  void closeFds() {
    for (int& fd : fds_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

  RelayPoll& poll_;
  std::shared_ptr<LocalTunnel> entry_;
  std::unique_ptr<TlsSocket> tls_;
  int fds_[2];
  uint32_t interest_[2] = {0, 0};
  Way down_, up_;
  bool closing_ = false;    // the local side ended; the alert is still to go
  bool downEnded_ = false;  // the server's end of stream came, behind `held`
  int ended_ = 0;
  WindowWatch window_;
  std::shared_ptr<TlsRelay> keep_;
};

}  // namespace

void StartTlsRelay(std::shared_ptr<LocalTunnel> entry, tcp::socket local,
                   std::unique_ptr<TlsSocket> data) {
  RelayPoll& poll = RelayPoll::Next(local.get_executor());
  auto r = std::make_shared<TlsRelay>(poll, std::move(entry), std::move(local), std::move(data));
  asio::dispatch(poll.executor(), [r = std::move(r)] { r->start(); });
}

std::optional<tcp::socket> PlainSideOf(std::unique_ptr<TlsSocket> data) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    return std::nullopt;
  }
  const auto ex = data->socket().get_executor();
  // The pair is not TCP; the stream operations used on it are the same.
  tcp::socket inner(ex), outer(ex);
  boost::system::error_code ec;
  inner.assign(tcp::v4(), fds[0], ec);
  if (!ec) outer.assign(tcp::v4(), fds[1], ec);
  if (ec) {
    if (!inner.is_open()) ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  // No entry: the session at the other end of the pair counts for itself.
  StartTlsRelay(nullptr, std::move(outer), std::move(data));
  return inner;
}

}  // namespace kestrune
