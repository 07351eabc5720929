/*
 * Admin commands that change how the server behaves. Some act on the current control connection
 * through one helper, which refuses when there is none, applies the change and wakes the waiters.
 * The others overwrite settings on the Server, and the authentication code reads its mode and
 * codes afresh for an auth message.
 */
#include "admin_commands.h"
#include "say.h"
#include "server.h"

namespace kestrune::testserver {

namespace asio = boost::asio;

namespace {

// Applies `change` to the current control connection.
template <class F>
std::string onCurrent(Server& s, const char* what, F change) {
  if (!s.current || s.current->closed) return "err no control connection";
  Say("conn %d: %s by admin", s.current->id, what);
  change(*s.current);
  // Comes after the change, because waiters test their condition again when woken: a stalled
  // reader waits for `stalled` to clear, and waitclosed for `closed`.
  s.changed.notify();
  return "ok";
}

}  // namespace

asio::awaitable<std::string> CmdDrop(Server& s, std::string) {
  co_return onCurrent(s, "dropped", [](ControlConn& c) { c.close(); });
}

asio::awaitable<std::string> CmdReset(Server& s, std::string) {
  co_return onCurrent(s, "reset", [](ControlConn& c) {
    boost::system::error_code ec;
    // Closed before close() shuts it down, so no end of stream goes first.
    c.sock.set_option(asio::socket_base::linger(true, 0), ec);
    c.sock.close(ec);
    // Still needed to set `closed` and notify; its own socket calls then fail into an ignored
    // error code.
    c.close();
  });
}

asio::awaitable<std::string> CmdStall(Server& s, std::string) {
  // The reader looks at the flag between reads, so a read already under way still finishes and its
  // lines are handled.
  co_return onCurrent(s, "stalled", [](ControlConn& c) { c.stalled = true; });
}

asio::awaitable<std::string> CmdResume(Server& s, std::string) {
  co_return onCurrent(s, "resumed", [](ControlConn& c) { c.stalled = false; });
}

asio::awaitable<std::string> CmdAuthReply(Server& s, std::string args) {
  std::string mode = TakeWord(args);
  if (mode.empty()) co_return "err usage: authreply normal|silent|TYPE";
  // Any word is accepted: one other than normal or silent becomes the type of the answer.
  s.opt.authReply = mode;
  co_return "ok";
}

asio::awaitable<std::string> CmdCodes(Server& s, std::string args) {
  // Without arguments the list stays empty, and then any token is accepted.
  s.opt.codes.clear();
  for (std::string w = TakeWord(args); !w.empty(); w = TakeWord(args)) s.opt.codes.push_back(w);
  co_return "ok";
}

asio::awaitable<std::string> CmdTarget(Server& s, std::string args) {
  std::string tunnel = TakeWord(args);
  std::string target = TakeWord(args);
  if (tunnel.empty()) co_return "err usage: target TUNNEL [HOST:PORT]";
  if (target.empty()) {
    s.targets.erase(tunnel);
  } else {
    s.targets[tunnel] = target;
  }
  co_return "ok";
}

}  // namespace kestrune::testserver
