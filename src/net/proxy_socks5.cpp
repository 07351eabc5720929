#include <boost/asio/ip/address.hpp>

#include "common/strfmt.h"
#include "net/proxy_handshake.h"

namespace kestrune {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// RFC 1928 and RFC 1929.
constexpr char kVersion = 5;
constexpr uint8_t kNoAuth = 0, kUserPassword = 2, kNoAcceptable = 0xFF;
constexpr char kAuthVersion = 1;
constexpr char kConnect = 1;
constexpr uint8_t kIPv4 = 1, kName = 3, kIPv6 = 4;

// The reply codes of RFC 1928, in words.
std::string_view replyWords(uint8_t code) {
  switch (code) {
    case 1:
      return "代理服务器故障";
    case 2:
      return "代理的规则不允许这个连接";
    case 3:
      return "网络不可达";
    case 4:
      return "主机不可达";
    case 5:
      return "连接被拒绝";
    case 6:
      return "TTL 过期";
    case 7:
      return "代理不支持 CONNECT 命令";
    case 8:
      return "代理不支持这种地址类型";
    default:
      return "未知的回答代码";
  }
}

std::string notSocks(uint8_t first) {
  return first == 'H' ? "代理的回答不是 SOCKS5（像是 HTTP 代理，地址应以 http:// 开头）"
                      : "代理的回答不是 SOCKS5";
}

// The address field of a request: an address as an address, a name as a
// name; empty when the name is too long for its length byte.
std::string addressField(const std::string& host) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec && ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    return std::string(1, char(kIPv4)) + std::string(b.begin(), b.end());
  }
  if (!ec) {
    auto b = ip.to_v6().to_bytes();
    return std::string(1, char(kIPv6)) + std::string(b.begin(), b.end());
  }
  if (host.empty() || host.size() > 255) return "";
  return std::string(1, char(kName)) + char(host.size()) + host;
}

asio::awaitable<Error> authenticate(tcp::socket& s, const ProxyURL& p) {
  std::string req(1, kAuthVersion);
  req += char(p.user.size()) + p.user;
  req += char(p.password.size()) + p.password;
  if (Error e = co_await ProxySend(s, std::move(req))) co_return e;
  auto reply = co_await ProxyReceive(s, 2);
  if (!reply) co_return reply.error();
  if ((*reply)[1] != 0) co_return "代理拒绝了用户名或密码";
  co_return std::nullopt;
}

// Picks the way to log in that both sides know, and logs in.
asio::awaitable<Error> greet(tcp::socket& s, const ProxyURL& p) {
  // Built up, not chosen by a conditional expression: GCC 12 destroys the
  // temporaries of one inside a coroutine twice.
  std::string hello{kVersion, 1, char(kNoAuth)};
  if (p.auth) hello = {kVersion, 2, char(kNoAuth), char(kUserPassword)};
  if (Error e = co_await ProxySend(s, std::move(hello))) co_return e;
  auto reply = co_await ProxyReceive(s, 2);
  if (!reply) co_return reply.error();
  if ((*reply)[0] != kVersion) co_return notSocks(static_cast<uint8_t>((*reply)[0]));
  const auto method = static_cast<uint8_t>((*reply)[1]);
  if (method == kNoAuth) co_return std::nullopt;
  if (method == kUserPassword && p.auth) co_return co_await authenticate(s, p);
  if (method == kUserPassword || (method == kNoAcceptable && !p.auth)) {
    co_return "代理要求用户名和密码，请写进代理地址：socks5://用户名:密码@主机:端口";
  }
  if (method == kNoAcceptable) co_return "代理不接受用户名密码认证";
  co_return Format("代理要求不支持的认证方式 %d", method);
}

}  // namespace

asio::awaitable<Error> Socks5Connect(tcp::socket& s, const ProxyURL& p, const std::string& host,
                                     uint16_t port) {
  const std::string address = addressField(host);
  if (address.empty()) co_return "服务端的名字超过 255 字节，SOCKS5 代理传不了";
  if (Error e = co_await greet(s, p)) co_return e;

  std::string req{kVersion, kConnect, 0};
  req += address;
  req += char(port >> 8);
  req += char(port & 0xFF);
  if (Error e = co_await ProxySend(s, std::move(req))) co_return e;
  auto reply = co_await ProxyReceive(s, 4);
  if (!reply) co_return reply.error();
  if ((*reply)[0] != kVersion) co_return notSocks(static_cast<uint8_t>((*reply)[0]));
  if (const auto code = static_cast<uint8_t>((*reply)[1]); code != 0) {
    co_return Format("代理回答 SOCKS5 代码 %d：%s", int(code), replyWords(code));
  }
  // The address the proxy connected from, which the tunnel does not need;
  // it is read so that the first byte of the tunnel is the server's.
  size_t rest = 0;
  switch (static_cast<uint8_t>((*reply)[3])) {
    case kIPv4:
      rest = 4 + 2;
      break;
    case kIPv6:
      rest = 16 + 2;
      break;
    case kName: {
      auto len = co_await ProxyReceive(s, 1);
      if (!len) co_return len.error();
      rest = static_cast<uint8_t>((*len)[0]) + 2;
      break;
    }
    default:
      co_return "代理的回答无法识别";
  }
  auto bound = co_await ProxyReceive(s, rest);
  if (!bound) co_return bound.error();
  co_return std::nullopt;
}

}  // namespace kestrune
