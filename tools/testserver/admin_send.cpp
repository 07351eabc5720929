/*
 * Admin commands that put bytes or messages on the client's control connection. Most build their
 * whole text first and hand it over in one call, so that several lines travel as one write; split
 * does the opposite and sends one text in pieces with pauses. newconn also opens a tap port, where
 * the test plays the public visitor, and leaves a background coroutine to join it to the client's
 * data channel.
 */
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "admin_commands.h"
#include "json/json_bind.h"
#include "listen.h"
#include "relay.h"
#include "say.h"
#include "server.h"

namespace kestrune::testserver {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

const char* const kNoClient = "err no control connection";

asio::awaitable<std::string> sendAll(Server& s, std::string bytes) {
  co_return s.sendToClient(std::move(bytes), false) ? "ok" : kNoClient;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// After the data channel for connId has arrived, lets the test connect to
// `tap` and relays between the two.
asio::awaitable<void> serveTap(Server& s, std::string connId, tcp::acceptor tap) {
  // The tap is already listening here, so a test that connects early waits in the backlog. When no
  // data channel comes, returning destroys the acceptor and closes the port.
  auto dc = co_await s.pairing.await(connId);
  if (!dc) co_return;
  boost::system::error_code ec, timerEc;
  asio::steady_timer limit(tap.get_executor(), s.opt.pairLimit);
  // Whichever finishes first cancels the other; index 1 is the timer. A failed accept also counts
  // as finished, because its error goes to ec instead of being thrown, so ec is tested too.
  auto got = co_await (tap.async_accept(asio::redirect_error(asio::use_awaitable, ec)) ||
                       limit.async_wait(asio::redirect_error(asio::use_awaitable, timerEc)));
  if (got.index() == 1 || ec) {
    Say("connection %s: nobody connected to the tap port", connId);
    co_return;
  }
  tcp::socket sock = std::get<0>(std::move(got));
  SetNoDelay(sock);
  co_await RelayTcp(std::move(sock), std::move(*dc));
  Say("connection %s ended", connId);
}

}  // namespace

asio::awaitable<std::string> CmdSend(Server& s, std::string args) {
  // The temporary text is moved into sendAll's by-value parameter and lives in that coroutine's
  // frame, so it outlasts this plain function.
  return sendAll(s, args + "\n");
}

asio::awaitable<std::string> CmdSendHex(Server& s, std::string args) {
  std::string bytes;
  if (args.size() % 2 != 0) co_return "err odd number of hex digits";
  for (size_t i = 0; i < args.size(); i += 2) {
    int hi = hexDigit(args[i]), lo = hexDigit(args[i + 1]);
    // Nothing is sent until the whole text has been converted, so a bad digit at the end leaves
    // the client untouched. No line feed is added: "7b0A" sends exactly the bytes 123 and 10.
    if (hi < 0 || lo < 0) co_return "err not hex: " + args;
    bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  co_return co_await sendAll(s, std::move(bytes));
}

asio::awaitable<std::string> CmdSplit(Server& s, std::string args) {
  long parts = ParseCount(TakeWord(args));
  long pauseMs = ParseCount(TakeWord(args));
  if (parts <= 0 || pauseMs < 0) co_return "err usage: split PARTS MS TEXT";
  std::string text = args + "\n";
  // Rounds up, so there are at most PARTS pieces but perhaps fewer: "hello\n" is 6 bytes, and 4
  // parts give a size of 2 and three pieces. The added line feed keeps the size at 1 or more, so
  // the loop ends.
  size_t size = (text.size() + parts - 1) / parts;
  for (size_t at = 0; at < text.size(); at += size) {
    if (at > 0) {
      asio::steady_timer pause(s.ex, std::chrono::milliseconds(pauseMs));
      co_await pause.async_wait(asio::use_awaitable);
    }
    // If the client goes away during a pause the command fails here, with the earlier pieces
    // already handed over.
    if (!s.sendToClient(text.substr(at, size), false)) co_return kNoClient;
  }
  co_return "ok";
}

asio::awaitable<std::string> CmdMerge(Server& s, std::string args) {
  boost::json::value v;
  if (Error e = ParseJson(args, v)) co_return "err " + *e;
  if (!v.is_array()) co_return "err usage: merge [JSON,...]";
  std::string bytes;
  // Serialized JSON has no raw line feeds, so an element becomes exactly one line.
  for (const auto& el : v.as_array()) bytes += boost::json::serialize(el) + "\n";
  co_return co_await sendAll(s, std::move(bytes));
}

asio::awaitable<std::string> CmdReload(Server& s, std::string args) {
  std::vector<TunnelDef> list;
  if (!args.empty()) {
    if (Error e = ParseTunnelList(args, list)) co_return "err " + *e;
  }
  // Stored before sending, so the list holds even when no client is connected, and a later
  // authentication answers with it. Without arguments the list is empty.
  s.setServerTunnels(std::move(list));
  Message m;
  m.Type = "reload";
  m.Tunnels = s.serverTunnels;
  co_return co_await sendAll(s, EncodeLine(m));
}

asio::awaitable<std::string> CmdKick(Server& s, std::string args) {
  Message m;
  m.Type = "kick";
  m.Error = args;
  co_return co_await sendAll(s, EncodeLine(m));
}

asio::awaitable<std::string> CmdRepeat(Server& s, std::string args) {
  long n = ParseCount(TakeWord(args));
  if (n <= 0 || args.empty()) co_return "err usage: repeat N LINE";
  std::string line = args + "\n";
  std::string bytes;
  bytes.reserve(line.size() * static_cast<size_t>(n));
  for (long i = 0; i < n; ++i) bytes += line;
  co_return co_await sendAll(s, std::move(bytes));
}

asio::awaitable<std::string> CmdBurst(Server& s, std::string args) {
  long n = ParseCount(TakeWord(args));
  Message m;
  // A bad count takes the same error path as bad JSON, and then the JSON is not decoded.
  Error e = n > 0 ? DecodeJson(args, m) : Error("usage: burst N JSON");
  if (e) co_return "err " + *e;
  m.Type = "newConn";
  std::string bytes;
  for (long i = 0; i < n; ++i) {
    // The counter lives on the Server, so ids go on across bursts; a ConnID in the JSON is
    // overwritten.
    m.ConnID = "burst-" + std::to_string(++s.burstSeq);
    bytes += EncodeLine(m);
  }
  co_return co_await sendAll(s, std::move(bytes));
}

asio::awaitable<std::string> CmdNewConn(Server& s, std::string args) {
  Message m;
  if (Error e = DecodeJson(args, m)) co_return "err " + *e;
  std::string err;
  // Port 0 lets the system choose. Listening comes before the message, so a failure here sends the
  // client nothing.
  auto tap = ListenTcp(s.ex, s.opt.host, 0, err);
  if (!tap) co_return "err " + err;
  if (!s.sendNewConn(m, false)) co_return kNoClient;
  // Read before the acceptor is moved into serveTap.
  int port = tap->local_endpoint().port();
  Say("newConn %s sent for tunnel %s, tap port %d", m.ConnID, m.Tunnel, port);
  // Detached, because the test learns the port from this answer and can connect only after it has
  // been written.
  asio::co_spawn(s.ex, serveTap(s, m.ConnID, std::move(*tap)), asio::detached);
  co_return "ok " + std::to_string(port) + " " + m.ConnID;
}

}  // namespace kestrune::testserver
