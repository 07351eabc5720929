/*
 * Small helpers for forwarded connections: they choose the executor, send the line that opens a
 * data channel, and keep a tunnel's counters.
 */
#include "forward/forward_common.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/timefmt.h"
#include "forward/socket_send.h"
#include "net/net.h"

namespace kestrune {

namespace asio = boost::asio;

asio::any_io_executor ForwardExecutor(const asio::any_io_executor& io) {
  // target gives null when io wraps another executor type; the strand below then works as well,
  // only less compactly.
  if (const auto* ctx = io.target<asio::io_context::executor_type>()) {
    return asio::make_strand(*ctx);
  }
  return asio::make_strand(io);
}

asio::awaitable<bool> WritePreamble(ServerStream& stream, const std::string& connId) {
  const std::string line = connId + "\n";
  // Under TLS the line has to pass through the stream, as raw bytes on the socket would break the
  // record sequence.
  if (stream.tls()) co_return !co_await stream.writeAll(asio::buffer(line));
  asio::ip::tcp::socket& data = stream.socket();
  // A fresh connection takes the line at once: sent here, it costs no
  // operation on the reactor and no trip through the scheduler's queue.
  const Sent now = SendNow(data.native_handle(), line.data(), line.size());
  if (now.failed) co_return false;
  if (now.bytes == line.size()) co_return true;
  boost::system::error_code ec;
  // Sends only the rest: if 1 byte of "abc\n" went out above, the remaining 3 follow here.
  co_await asio::async_write(data, asio::buffer(line) + now.bytes,
                             asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

void CountStart(LocalTunnel& t) {
  t.activeConns.fetch_add(1);
  t.totalConns.fetch_add(1);
}

// Must match one earlier CountStart, or activeConns drifts; totalConns is not lowered.
void CountEnd(LocalTunnel& t) {
  t.activeConns.fetch_sub(1);
  t.lastActive.store(UnixNow());
}

}  // namespace kestrune
