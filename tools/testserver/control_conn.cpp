/*
 * Sends queued texts over one control connection and closes it. A send into an empty queue starts
 * the writer, which runs until the queue is empty or the connection closed, so two writes never
 * overlap. No lock guards this state, so calls must not run in parallel.
 */
#include "control_conn.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace kestrune::testserver {

namespace asio = boost::asio;

void ControlConn::send(std::string bytes) {
  if (closed) return;
  bool idle = outbox_.empty();  // otherwise the writer is at work
  outbox_.push_back(std::move(bytes));
  if (!idle) return;
  asio::co_spawn(
      sock.get_executor(), [self = shared_from_this()] { return self->drain(); }, asio::detached);
}

asio::awaitable<void> ControlConn::drain() {
  while (!outbox_.empty() && !closed) {
    boost::system::error_code ec;
    co_await asio::async_write(sock, asio::buffer(outbox_.front()),
                               asio::redirect_error(asio::use_awaitable, ec));
    // Removed only after the write, which reads from this string; until then the non-empty queue
    // also tells send() that a writer is active.
    outbox_.pop_front();
    if (ec) close();
  }
  outbox_.clear();
}

void ControlConn::close() {
  closed = true;
  boost::system::error_code ec;
  sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  sock.close(ec);
  changed_.notify();
}

}  // namespace kestrune::testserver
