#include "client/control_conn.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/net.h"

namespace kestrune {

namespace asio = boost::asio;

struct ControlConn::Impl {
  explicit Impl(ServerStream s)
      : stream(std::move(s)),
        fd(stream.socket().native_handle()),
        turn(stream.socket().get_executor(), 1) {}

  // Runs on the socket's strand. The channel of capacity one is a FIFO
  // semaphore: a send takes the single slot, the receive after the write
  // hands it to the next waiting writer.
  asio::awaitable<Error> write(std::string line) {
    auto token = asio::as_tuple(asio::use_awaitable);
    co_await turn.async_send(boost::system::error_code{}, token);
    Error out = failed;
    if (!out) {
      const auto ec = co_await stream.writeAll(asio::buffer(line));
      // The user timeout ends a connection whose peer stopped reading; its
      // platform text ("Connection timed out") would read like a dial error.
      if (ec) failed = out = ec == asio::error::timed_out ? "写入超时" : ec.message();
    }
    turn.try_receive([](boost::system::error_code) {});
    co_return out;
  }

  ServerStream stream;
  const int fd;
  asio::experimental::channel<void(boost::system::error_code)> turn;
  // Touched only on the strand.
  Error failed;  // the first write failure
  std::chrono::steady_clock::time_point lastHeard = std::chrono::steady_clock::now();
  bool answers = false;
  bool silenced = false;
};

ControlConn::ControlConn(ServerStream stream, const Timing& timing)
    : impl_(std::make_unique<Impl>(std::move(stream))) {
  // After authentication the control connection is read without a deadline:
  // a server that vanished without closing must make the read fail within
  // about a minute, with or without data in flight.
  SetKeepAlive(impl_->fd, timing);
  SetUserTimeout(impl_->fd, timing.userTimeout);
}

// The descriptor is released only here, once nobody holds the connection any
// more, so shutdown() from another thread never hits a reused descriptor.
ControlConn::~ControlConn() = default;

ServerStream& ControlConn::stream() {
  return impl_->stream;
}

asio::awaitable<Error> ControlConn::writeLine(std::string line) {
  co_return co_await asio::co_spawn(impl_->stream.socket().get_executor(),
                                    impl_->write(std::move(line)), asio::use_awaitable);
}

std::string ControlConn::endCause(const std::string& readFailure, bool readTimedOut) const {
  if (readTimedOut || impl_->silenced) return "写入超时";
  return impl_->failed ? *impl_->failed : readFailure;
}

void ControlConn::heard(bool heartbeatAnswer) {
  impl_->lastHeard = std::chrono::steady_clock::now();
  impl_->answers = impl_->answers || heartbeatAnswer;
}

std::chrono::steady_clock::time_point ControlConn::lastHeard() const {
  return impl_->lastHeard;
}

bool ControlConn::answersHeartbeats() const {
  return impl_->answers;
}

void ControlConn::cutSilent() {
  impl_->silenced = true;
  shutdown();
}

void ControlConn::shutdown() {
  ::shutdown(impl_->fd, SHUT_RDWR);
}

}  // namespace kestrune
