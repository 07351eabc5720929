#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace kestrune::test {

// A small blocking HTTP/1.1 client for the console tests. Every exchange
// gives up after 10 s so that a silent server fails the test instead of
// hanging it.
class ConsoleHttp {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Reply {
    unsigned status = 0;
    std::string ctype, cacheControl, body;
    bool keepAlive = false;
  };

  ConsoleHttp(std::string host, int port) : host_(std::move(host)), port_(port) {}

  // One request on a fresh connection, or on the kept one with `reuse`.
  Reply send(const std::string& method, const std::string& target, const std::string& body = "",
             const Headers& headers = {}, bool reuse = false) {
    namespace http = boost::beast::http;
    if (!reuse || !sock_.is_open()) connect();
    http::request<http::string_body> req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    req.set(http::field::host, hostHeader());
    for (const auto& [k, v] : headers) req.set(k, v);
    if (!body.empty() || method == "POST") req.body() = body;
    req.prepare_payload();
    boost::beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.skip(method == "HEAD");
    boost::system::error_code ec = boost::asio::error::timed_out;
    http::async_write(sock_, req, [&](boost::system::error_code wec, size_t) {
      if (wec)
        ec = wec;
      else
        http::async_read(sock_, buf, parser,
                         [&](boost::system::error_code rec, size_t) { ec = rec; });
    });
    run();
    if (ec) throw boost::system::system_error(ec);
    auto& res = parser.get();
    Reply r{res.result_int(), std::string(res[http::field::content_type]),
            std::string(res[http::field::cache_control]), res.body(), res.keep_alive()};
    if (!reuse) sock_.close();
    return r;
  }

  // Opens a connection and leaves it to the caller (for stalled clients).
  boost::asio::ip::tcp::socket rawConnection() {
    connect();
    return std::move(sock_);
  }

  std::string hostHeader() const {
    std::string h = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
    return h + ":" + std::to_string(port_);
  }

 private:
  void connect() {
    using boost::asio::ip::tcp;
    sock_ = tcp::socket(io_);
    sock_.connect(tcp::endpoint(boost::asio::ip::make_address(host_), port_));
  }

  // Runs the pending operations for at most 10 s; what has not finished by
  // then is cancelled and reported as timed out.
  void run() {
    io_.restart();
    io_.run_for(std::chrono::seconds(10));
    if (!io_.stopped()) {
      sock_.close();
      io_.restart();
      io_.run();
    }
  }

  std::string host_;
  int port_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket sock_{io_};
};

}  // namespace kestrune::test
