#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/text.h"
#include "net/hostport.h"
#include "net/proxy_handshake.h"

namespace kestrune {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A proxy's answer head is a status line and a few header lines; one that
// runs on past this is not a proxy worth waiting for.
constexpr size_t kMaxHead = 16 * 1024;
// How much of a line that is not HTTP is shown.
constexpr size_t kShownBytes = 80;

std::string base64(std::string_view in) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < in.size() ? kDigits[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kDigits[v & 63] : '=';
  }
  return out;
}

// Reads the answer's head up to and including the blank line that ends it,
// and not one byte more: what follows belongs to the tunnel. Each pass
// looks at what has arrived without taking it, then takes exactly the part
// that belongs to the head.
asio::awaitable<Result<std::string>> readHead(tcp::socket& s) {
  std::string head;
  char buf[2048];
  for (;;) {
    boost::system::error_code ec;
    co_await s.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Failure{ProxyIoFailure(ec)};
    size_t n = s.receive(asio::buffer(buf), tcp::socket::message_peek, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec == asio::error::eof || (!ec && n == 0)) {
      co_return Failure{head.empty() ? "代理没有回答就关闭了连接"
                                     : "代理的回答没有说完就关闭了连接"};
    }
    if (ec) co_return Failure{ProxyIoFailure(ec)};
    const size_t before = head.size();
    head.append(buf, n);
    size_t end = head.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
    size_t take = end == std::string::npos ? n : end + 4 - before;
    s.receive(asio::buffer(buf, take), 0, ec);
    if (ec) co_return Failure{ProxyIoFailure(ec)};
    if (end != std::string::npos) {
      head.resize(end + 4);
      co_return Result<std::string>(boost::system::in_place_value, std::move(head));
    }
    if (head.size() > kMaxHead) co_return Failure{"代理的回答头太长"};
  }
}

// What a refusal most likely means, for the codes a proxy gives when it
// will not or cannot make the tunnel.
std::string_view hintFor(int code) {
  switch (code) {
    case 401:  // what some proxies answer to a wrong password
    case 407:
      return "代理要求认证：用户名或密码不对，或者没有填";
    case 403:
      return "代理不允许连到这个地址或端口";
    case 502:
    case 503:
    case 504:
      return "代理连不上服务端";
    default:
      return "";
  }
}

// Nothing when the status line says the tunnel is open (2xx); otherwise why not.
Error judge(std::string_view head) {
  std::string_view line = head.substr(0, head.find("\r\n"));
  bool http = line.starts_with("HTTP/") && line.find(' ') != std::string_view::npos;
  std::string_view code = http ? line.substr(line.find(' ') + 1, 3) : "";
  if (code.size() != 3 || code.find_first_not_of("0123456789") != std::string_view::npos) {
    return "代理的回答不是 HTTP：" + VisibleControls(line.substr(0, kShownBytes));
  }
  if (code[0] == '2') return std::nullopt;
  std::string out = "代理回答 " + VisibleControls(line.substr(0, kShownBytes));
  std::string_view hint = hintFor(std::stoi(std::string(code)));
  if (!hint.empty()) out.append("（").append(hint).append("）");
  return out;
}

}  // namespace

asio::awaitable<Error> HttpConnect(tcp::socket& s, const ProxyURL& p, const std::string& host,
                                   uint16_t port) {
  const std::string target = JoinHostPort(host, port);
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (p.auth) req += "Proxy-Authorization: Basic " + base64(p.user + ":" + p.password) + "\r\n";
  req += "\r\n";
  if (Error e = co_await ProxySend(s, std::move(req))) co_return e;
  auto head = co_await readHead(s);
  if (!head) co_return head.error();
  co_return judge(*head);
}

}  // namespace kestrune
