/*
 * Asks a running client for its status over HTTP and turns the answer into text and an exit
 * status. ShowStatus finds the console's address in the configuration file, ask makes one blocking
 * request there, and the JSON body is then searched for the state. Each failure on the way returns
 * early with its own error text and status 1.
 */
#include "app/status_cmd.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>

#include "app/paths.h"
#include "app/status_text.h"
#include "common/strfmt.h"
#include "net/hostport.h"

namespace kestrune {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

// How long the console has to answer; it answers a status in milliseconds.
constexpr int kAnswerSeconds = 5;

// Where the console is reached from this machine: a wildcard address is
// reached on loopback.
std::string consoleHost(const std::string& bind) {
  if (bind.empty() || bind == "0.0.0.0") return "127.0.0.1";
  // The resolver needs the bare address, so the bracketed spelling also comes out without
  // brackets.
  if (bind == "::" || bind == "[::]") return "::1";
  return bind;
}

struct Answer {
  std::string body;
  std::string failure;  // why there is none
};

// The caller has to test failure and not body, since an answer with status 200 may have an empty
// body.
Answer ask(const std::string& host, int64_t port) {
  asio::io_context io;
  tcp::socket sock(io);
  boost::system::error_code ec;
  tcp::resolver resolver(io);
  auto eps = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
  // connect tries the resolved addresses in turn. From here on a step runs only while ec is clear,
  // so the error reported is the one that stopped the exchange.
  if (!ec) asio::connect(sock, eps, ec);
  if (ec) return {"", ec.message()};
  // A console that accepts and then says nothing must not hold the command.
  timeval limit{kAnswerSeconds, 0};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // The 11 stands for HTTP/1.1, which requires the Host field set next.
  http::request<http::string_body> req{http::verb::get, "/api/status", 11};
  req.set(http::field::host, JoinHostPort(host, port));
  req.set(http::field::connection, "close");
  http::write(sock, req, ec);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  if (!ec) http::read(sock, buf, res, ec);
  if (ec) return {"", ec.message()};
  if (res.result() != http::status::ok) {
    return {"", Format("HTTP %d", static_cast<int64_t>(res.result_int()))};
  }
  return {std::move(res.body()), ""};
}

}  // namespace

StatusOutcome ShowStatus(const Options& opts) {
  const std::string dataDir = SettleDataDir(opts.dir);
  const std::string path = opts.config.empty() ? JoinPath(dataDir, "config.json") : opts.config;
  // ReadConfig takes the place of start-up's LoadConfig because this mode promises to create
  // nothing.
  LoadResult loaded = ReadConfig(path);
  if (loaded.err) return {"", Format("错误: 加载配置失败: %v\n", loaded.err), 1};
  const Config& cfg = *loaded.cfg;
  const std::string host = consoleHost(cfg.LocalWebBind);
  const std::string url = "http://" + JoinHostPort(host, cfg.LocalWebPort) + "/";
  Answer a = ask(host, cfg.LocalWebPort);
  if (!a.failure.empty()) {
    return {"",
            Format("没有客户端应答 %s（%s）：客户端未运行，或以 -no-web 启动而没有配置界面\n", url,
                   a.failure),
            1};
  }
  boost::system::error_code ec;
  // Parsing with an error code does not throw, so a reply from some other server on that port ends
  // in a message.
  boost::json::value v = boost::json::parse(a.body, ec);
  if (ec || !v.is_object()) {
    // ec is clear when the body is valid JSON of another kind, such as [1]; the fixed text covers
    // that case.
    return {"", Format("%s 的应答不是客户端的状态：%s\n", url, ec ? ec.message() : "not an object"),
            1};
  }
  const boost::json::object& status = v.get_object();
  const boost::json::value* state = status.if_contains("state");
  // A state that is missing or not a string counts as not online, so an answer of {} gives status
  // 3.
  const bool online = state && state->is_string() && state->get_string() == "online";
  StatusOutcome out;
  out.status = online ? 0 : 3;
  // Returns before any text is built, so -q wins over -json.
  if (opts.quiet) return out;
  out.out = opts.json ? a.body + "\n" : StatusText(status);
  return out;
}

}  // namespace kestrune
