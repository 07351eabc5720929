/*
 * Runs the admin side of the test server as a line protocol. For an accepted socket, a coroutine
 * reads a line, looks up its first word in a fixed table, runs that command to its end and writes
 * one answer line before it reads again. A long wait therefore holds up its own connection, while
 * the commands themselves work on the shared Server.
 */
#include "admin.h"

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <map>

#include "admin_commands.h"
#include "listen.h"
#include "say.h"

namespace kestrune::testserver {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr size_t kMaxCommand = 16 << 20;

const std::map<std::string, AdminCommand>& commands() {
  // Built on the first call and shared afterwards. "help" has no entry because run() answers it
  // before the lookup.
  static const std::map<std::string, AdminCommand> table = {
      {"send", CmdSend},           {"sendhex", CmdSendHex},
      {"split", CmdSplit},         {"merge", CmdMerge},
      {"reload", CmdReload},       {"kick", CmdKick},
      {"newconn", CmdNewConn},     {"wait", CmdWait},
      {"count", CmdCount},         {"lines", CmdLines},
      {"heartbeat", CmdHeartbeat}, {"ports", CmdPorts},
      {"datachans", CmdDataChans}, {"conns", CmdConns},
      {"waitconns", CmdWaitConns}, {"waitclosed", CmdWaitClosed},
      {"drop", CmdDrop},           {"stall", CmdStall},
      {"resume", CmdResume},       {"authreply", CmdAuthReply},
      {"codes", CmdCodes},         {"target", CmdTarget},
      {"repeat", CmdRepeat},       {"burst", CmdBurst},
      {"reset", CmdReset},
  };
  return table;
}

asio::awaitable<std::string> run(Server& s, std::string line) {
  // Cuts the name off, so the command sees just its arguments: "wait auth 500" leaves "auth 500".
  std::string name = TakeWord(line);
  if (name == "help") {
    std::string names = "ok help";
    for (const auto& [n, cmd] : commands()) names += " " + n;
    co_return names;
  }
  auto it = commands().find(name);
  if (it == commands().end()) co_return "err unknown command: " + name;
  co_return co_await it->second(s, std::move(line));
}

asio::awaitable<void> serveAdmin(Server& s, tcp::socket sock) {
  std::string buf;
  for (;;) {
    boost::system::error_code ec;
    size_t n = co_await asio::async_read_until(sock, asio::dynamic_buffer(buf, kMaxCommand), '\n',
                                               asio::redirect_error(asio::use_awaitable, ec));
    // Reached when the peer has gone and also when kMaxCommand bytes hold no line feed.
    if (ec) co_return;
    std::string line = buf.substr(0, n - 1);
    // The read may have fetched more than one line. With "count a\nconns\n" n is 8, and "conns\n"
    // stays for the next round.
    buf.erase(0, n);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string answer = co_await run(s, std::move(line));
    for (char& c : answer) {
      if (c == '\n') c = ' ';  // one answer, one line
    }
    answer += '\n';
    co_await asio::async_write(sock, asio::buffer(answer),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

}  // namespace

asio::awaitable<void> AcceptAdmin(Server& s, tcp::acceptor& acc) {
  co_await AcceptEach(acc, [&s](tcp::socket sock) { return serveAdmin(s, std::move(sock)); });
}

}  // namespace kestrune::testserver
