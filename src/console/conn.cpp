/*
 * Serves one connection in a loop: read the header, answer Expect, read the body, route the
 * request, write the answer. The buffer outlives each round, so bytes read past one request start
 * the next. A failed read, a failed write of the answer or an answer that needs the connection
 * closed ends the loop.
 */
#include "console/conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>

namespace kestrune::console {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
// Errors come back as the first tuple element instead of being thrown.
constexpr auto use = asio::as_tuple(asio::use_awaitable);

constexpr std::uint64_t kHeaderBytes = 1 << 20;

asio::awaitable<void> writeRaw(beast::tcp_stream& s, std::string_view text) {
  co_await asio::async_write(s, asio::buffer(text.data(), text.size()), use);
}

// HEAD gets the headers of the answer without its body.
void stripBodyForHead(const Request& req, Response& res) {
  if (req.method() != http::verb::head) return;
  // The size is taken before the body goes, so Content-Length still tells the full length.
  auto length = res.body().size();
  res.body().clear();
  res.content_length(length);
}

}  // namespace

asio::awaitable<void> serveConn(std::shared_ptr<Console> con, asio::ip::tcp::socket sock) {
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buf;
  for (bool first = true;; first = false) {
    // Pipelined bytes already in buf would not make the socket readable, so waiting for it could
    // stall.
    if (!first && buf.size() == 0) {
      // An idle keep-alive connection waits without limit for its next request.
      auto [ec] = co_await stream.socket().async_wait(asio::ip::tcp::socket::wait_read, use);
      if (ec) break;
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderBytes);
    stream.expires_after(con->headerLimit);
    auto [hec, hn] = co_await http::async_read_header(stream, buf, parser, use);
    stream.expires_never();
    if (hec) {
      // Only HTTP parse errors get a 400; a timeout or a lost connection has another category, and
      // end_of_stream is a plain close.
      if (hec.category() == beast::http::make_error_code(http::error::bad_target).category() &&
          hec != http::error::end_of_stream) {
        co_await writeRaw(stream, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
      }
      break;
    }
    // Such a client may hold back its body until it sees this line, so it goes out before the body
    // is read.
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      co_await writeRaw(stream, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    auto [bec, bn] = co_await http::async_read(stream, buf, parser, use);
    if (bec) break;
    Request req = parser.release();
    Response res = co_await route(*con, req);
    stripBodyForHead(req, res);
    bool close = res.need_eof();
    auto [wec, wn] = co_await http::async_write(stream, res, use);
    if (wec || close) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace kestrune::console
