// Dials through a scripted proxy on loopback: the exact bytes each
// handshake sends, what it makes of each answer, and that the tunnel's
// first byte is left for the caller.
#include "net/proxy_dial.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <thread>
#include <vector>

#include "common/text.h"
#include "common/timing.h"
#include "net/proxy_url.h"

namespace kestrune {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// One exchange: the proxy reads exactly as many bytes as `expect` holds,
// then writes `answer` in the given pieces, a moment apart, so that an
// answer's head arrives split across reads.
struct Step {
  std::string expect;
  std::vector<std::string> answer;
};

// A proxy that accepts one connection and plays its script; what it read
// is kept for the test to compare. It closes the connection after the
// script unless told to hold it.
class ScriptedProxy {
 public:
  explicit ScriptedProxy(std::vector<Step> script, bool hold = false)
      : acc_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port = acc_.local_endpoint().port();
    thread_ = std::thread([this, script = std::move(script), hold] {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acc_.accept(s, ec);
      if (ec) return;
      timeval limit{5, 0};
      ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      for (const Step& step : script) {
        std::string got(step.expect.size(), '\0');
        size_t n = asio::read(s, asio::buffer(got), ec);
        received.push_back(got.substr(0, n));
        if (ec) return;
        for (const std::string& piece : step.answer) {
          asio::write(s, asio::buffer(piece), ec);
          std::this_thread::sleep_for(20ms);
        }
      }
      if (hold) {
        char c;
        s.read_some(asio::buffer(&c, 1), ec);  // until the client goes
      }
    });
  }
  ~ScriptedProxy() {
    ::shutdown(acc_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  std::string url(std::string_view scheme, std::string_view userInfo = "") const {
    return std::string(scheme) + "://" + std::string(userInfo) +
           "127.0.0.1:" + std::to_string(port);
  }

  int port = 0;
  std::vector<std::string> received;  // read by the test after the dial

 private:
  asio::io_context io_;
  tcp::acceptor acc_;
  std::thread thread_;
};

struct Dialled {
  std::string failure;  // empty when connected
  std::string firstByte;
};

// Dials `addr` through `proxy` and, when connected, reads one byte of the
// tunnel.
Dialled Dial(const std::string& proxy, const std::string& addr,
             std::chrono::milliseconds limit = 3s) {
  asio::io_context io;
  auto dial = [&]() -> asio::awaitable<Dialled> {
    auto sock = co_await DialServer(io.get_executor(), proxy, addr, limit, Timing{}.attemptDelay);
    if (!sock) co_return Dialled{sock.error(), ""};
    char c = 0;
    auto [ec, n] =
        co_await asio::async_read(*sock, asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
    co_return Dialled{"", std::string(n, c)};
  };
  auto fut = asio::co_spawn(io, dial(), asio::use_future);
  io.run();
  return fut.get();
}

std::string Shown(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out.append("[").append(VisibleControls(s)).append("]");
  return out;
}

const std::string kTunnelByte = "X";

// One dial through a scripted proxy and what must come of it.
struct Exchange {
  const char* name;
  const char* userInfo;
  std::string addr;
  std::vector<Step> script;
  std::string failure;  // after "无法通过代理 <shown> 连接服务端："; empty: connected
};

void Play(std::string_view scheme, const Exchange& c) {
  SCOPED_TRACE(c.name);
  ScriptedProxy proxy(c.script);
  const std::string url = proxy.url(scheme, c.userInfo);
  Dialled d = Dial(url, c.addr);
  if (c.failure.empty()) {
    EXPECT_EQ(d.failure, "");
    EXPECT_EQ(d.firstByte, kTunnelByte);
  } else {
    EXPECT_EQ(d.failure, "无法通过代理 " + MaskProxyURL(url) + " 连接服务端：" + c.failure);
  }
  std::vector<std::string> sent;
  for (const Step& s : c.script) sent.push_back(s.expect);
  EXPECT_EQ(Shown(proxy.received), Shown(sent));
}

TEST(ProxyDial, HttpConnect) {
  const std::string authed =
      "CONNECT srv.example:7000 HTTP/1.1\r\nHost: srv.example:7000\r\n"
      "Proxy-Authorization: Basic YWxAaWNlOnA6c3M=\r\n\r\n";
  const Exchange cases[] = {
      {"basic auth, head split across reads",
       "al%40ice:p%3Ass@",
       "srv.example:7000",
       {{authed,
         {"HTTP/1.1 200 Conn", "ection established\r\nProxy-agent: t\r\n\r", "\n" + kTunnelByte}}},
       ""},
      {"no auth, IPv6 server",
       "",
       "[::1]:7000",
       {{"CONNECT [::1]:7000 HTTP/1.1\r\nHost: [::1]:7000\r\n\r\n",
         {"HTTP/1.0 200 OK\r\n\r\n" + kTunnelByte}}},
       ""},
      {"refused credentials",
       "al%40ice:p%3Ass@",
       "srv.example:7000",
       {{authed,
         {"HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n"}}},
       "代理回答 HTTP/1.0 407 Proxy Authentication Required"
       "（代理要求认证：用户名或密码不对，或者没有填）"},
      {"port not allowed",
       "",
       "127.0.0.1:22",
       {{"CONNECT 127.0.0.1:22 HTTP/1.1\r\nHost: 127.0.0.1:22\r\n\r\n",
         {"HTTP/1.0 403 Access violation\r\n\r\n<html>"}}},
       "代理回答 HTTP/1.0 403 Access violation（代理不允许连到这个地址或端口）"},
      {"other refusal",
       "",
       "127.0.0.1:22",
       {{"CONNECT 127.0.0.1:22 HTTP/1.1\r\nHost: 127.0.0.1:22\r\n\r\n",
         {"HTTP/1.1 418 Teapot\r\n\r\n"}}},
       "代理回答 HTTP/1.1 418 Teapot"},
      {"not a proxy",
       "",
       "127.0.0.1:22",
       {{"CONNECT 127.0.0.1:22 HTTP/1.1\r\nHost: 127.0.0.1:22\r\n\r\n",
         {"SSH-2.0-OpenSSH\r\n\r\n"}}},
       "代理的回答不是 HTTP：SSH-2.0-OpenSSH"},
      {"closed without an answer",
       "",
       "127.0.0.1:22",
       {{"CONNECT 127.0.0.1:22 HTTP/1.1\r\nHost: 127.0.0.1:22\r\n\r\n", {}}},
       "代理没有回答就关闭了连接"},
      {"closed inside the head",
       "",
       "127.0.0.1:22",
       {{"CONNECT 127.0.0.1:22 HTTP/1.1\r\nHost: 127.0.0.1:22\r\n\r\n", {"HTTP/1.1 200 OK\r\n"}}},
       "代理的回答没有说完就关闭了连接"},
  };
  for (const auto& c : cases) Play("http", c);
}

TEST(ProxyDial, Socks5) {
  const std::string greetAuth("\x05\x02\x00\x02", 4), greetNone("\x05\x01\x00", 3);
  const std::string login("\x01\x01u\x02pw", 6);
  const std::string toName("\x05\x01\x00\x03\x0bsrv.example\x1b\x58", 18);
  const std::string toV4("\x05\x01\x00\x01\x7f\x00\x00\x01\x1b\x58", 10);
  std::string toV6("\x05\x01\x00\x04", 4);
  toV6 += std::string(15, '\0') + "\x01" + "\x1b\x58";
  const std::string boundV4("\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38", 10);
  const std::string boundName("\x05\x00\x00\x03\x04host\x00\x50", 11);
  const std::string boundV6 = std::string("\x05\x00\x00\x04", 4) + std::string(18, '\0');
  const Exchange cases[] = {
      {"login, the server's name sent as a name",
       "u:pw@",
       "srv.example:7000",
       {{greetAuth, {std::string("\x05\x02", 2)}},
        {login, {std::string("\x01\x00", 2)}},
        {toName, {boundV4.substr(0, 5), boundV4.substr(5) + kTunnelByte}}},
       ""},
      {"no login offered when none is given; IPv4 address; a name bound",
       "",
       "127.0.0.1:7000",
       {{greetNone, {std::string("\x05\x00", 2)}}, {toV4, {boundName + kTunnelByte}}},
       ""},
      {"IPv6 address; the proxy needs no login though one is given",
       "u:pw@",
       "[::1]:7000",
       {{greetAuth, {std::string("\x05\x00", 2)}}, {toV6, {boundV6 + kTunnelByte}}},
       ""},
      {"wrong password",
       "u:pw@",
       "srv.example:7000",
       {{greetAuth, {std::string("\x05\x02", 2)}}, {login, {std::string("\x01\x01", 2)}}},
       "代理拒绝了用户名或密码"},
      {"login needed but none given",
       "",
       "srv.example:7000",
       {{greetNone, {std::string("\x05\xff", 2)}}},
       "代理要求用户名和密码，请写进代理地址：socks5://用户名:密码@主机:端口"},
      {"login refused as a method",
       "u:pw@",
       "srv.example:7000",
       {{greetAuth, {std::string("\x05\xff", 2)}}},
       "代理不接受用户名密码认证"},
      {"the server's port is closed",
       "",
       "127.0.0.1:7000",
       {{greetNone, {std::string("\x05\x00", 2)}},
        {toV4, {std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10)}}},
       "代理回答 SOCKS5 代码 5：连接被拒绝"},
      {"not allowed by its rules",
       "",
       "127.0.0.1:7000",
       {{greetNone, {std::string("\x05\x00", 2)}}, {toV4, {std::string("\x05\x02\x00\x01", 4)}}},
       "代理回答 SOCKS5 代码 2：代理的规则不允许这个连接"},
      {"an HTTP proxy",
       "",
       "127.0.0.1:7000",
       {{greetNone, {"HTTP/1.1 400 Bad Request\r\n\r\n"}}},
       "代理的回答不是 SOCKS5（像是 HTTP 代理，地址应以 http:// 开头）"},
      {"closed at once", "", "127.0.0.1:7000", {{greetNone, {}}}, "代理关闭了连接"},
  };
  for (const auto& c : cases) Play("socks5", c);
}

TEST(ProxyDial, FailuresBeforeAndAroundTheHandshake) {
  {
    SCOPED_TRACE("a proxy that never answers: the dial's own limit ends the handshake");
    ScriptedProxy proxy({{std::string("\x05\x01\x00", 3), {}}}, true);
    const std::string url = proxy.url("socks5");
    EXPECT_EQ(Dial(url, "127.0.0.1:7000", 300ms).failure,
              "无法通过代理 " + url + " 连接服务端：与代理握手超时（i/o timeout）");
  }
  {
    SCOPED_TRACE("nothing listens where the proxy should be");
    asio::io_context io;
    tcp::acceptor gone(io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string at = "127.0.0.1:" + std::to_string(gone.local_endpoint().port());
    gone.close();
    EXPECT_EQ(
        Dial("http://u:secret@" + at, "127.0.0.1:7000").failure,
        "无法通过代理 http://u:***@" + at + " 连接服务端：dial tcp " + at + ": Connection refused");
  }
  struct Case {
    const char* proxy;
    const char* addr;
    const char* failure;
  } cases[] = {
      {"socks5://u:secret@h", "127.0.0.1:7000",
       "无法通过代理 socks5://u:***@h 连接服务端：代理地址格式不正确：缺少端口，应为 "
       "主机:端口，例如 "
       "127.0.0.1:3128"},
      {"socks5://127.0.0.1:9", "127.0.0.1:80800",
       "无法通过代理 socks5://127.0.0.1:9 连接服务端：address 127.0.0.1:80800: invalid port"},
  };
  for (const auto& c : cases) EXPECT_EQ(Dial(c.proxy, c.addr).failure, c.failure);
}

TEST(ProxyDial, FailureTextShowsTheProxyWithoutItsPassword) {
  const std::string text = ProxyFailureText("http://u:pw@h:1", "代理关闭了连接");
  EXPECT_EQ(text, "无法通过代理 http://u:***@h:1 连接服务端：代理关闭了连接");
}

}  // namespace
}  // namespace kestrune
