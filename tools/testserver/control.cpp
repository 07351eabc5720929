/*
 * Plays the server's end of the control protocol. An accepted socket becomes a shared ControlConn
 * and the Server's current one, and its reader cuts the byte stream into lines, records them and
 * acts on their type. Apart from auth itself, messages have no effect beyond the record until an
 * auth has succeeded. Settings on the Server, which admin commands can change meanwhile, choose
 * the answers, and one shared notifier wakes whoever waits for a change.
 */
#include "control.h"

#include <algorithm>
#include <array>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "json/json_bind.h"
#include "listen.h"
#include "public_ports.h"
#include "say.h"
#include "server.h"

namespace kestrune::testserver {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A client line longer than this is treated as a broken stream.
constexpr size_t kMaxLine = 16 << 20;

// The checks run in order: repeated auth, silent mode, forced type, credential. Just the last path
// sets `authed`, so after silence, a forced type or a refusal the client may try again on the same
// connection.
void onAuth(Server& s, ControlConn& c, const Message& m) {
  if (c.authed) {
    Say("conn %d: second auth ignored", c.id);
    return;
  }
  const std::string& mode = s.opt.authReply;
  if (mode == "silent") {
    Say("conn %d: auth from %s left unanswered", c.id, m.ClientName);
    return;
  }
  Message resp;
  if (mode != "normal") {
    // The mode word itself is the type, with the other fields left at their defaults, so a test
    // can send a type the client does not expect.
    resp.Type = mode;
    Say("conn %d: answering auth with type %s", c.id, mode);
    c.send(EncodeLine(resp));
    return;
  }
  resp.Type = "authResp";
  const auto& codes = s.opt.codes;
  // An empty list accepts any token; otherwise one entry must match exactly.
  if (!codes.empty() && std::find(codes.begin(), codes.end(), m.Token) == codes.end()) {
    resp.Error = s.opt.refuseText;
    Say("conn %d: refused credential \"%s\" of %s", c.id, m.Token, m.ClientName);
    c.send(EncodeLine(resp));
    return;
  }
  c.authed = true;
  resp.OK = true;
  // A negative setting means the real data port. Zero counts as set and is announced as it is.
  resp.DataPort = s.opt.announcedDataPort >= 0 ? s.opt.announcedDataPort : s.dataPort();
  resp.Version = s.opt.version;
  resp.PublicHost = s.opt.publicHost;
  resp.WebEntries = s.opt.webEntries;
  resp.Tunnels = s.serverTunnels;
  Say("conn %d: accepted %s (%s/%s, version %s)", c.id, m.ClientName, m.OS, m.Arch, m.Version);
  c.send(EncodeLine(resp));
  s.changed.notify();
}

void onRegister(Server& s, ControlConn& c, const Message& m) {
  Message resp;
  resp.Type = "registerResp";
  resp.Results = s.ports->applyClient(m.Tunnels);
  for (const auto& r : resp.Results) {
    Say("conn %d: register %s: %s", c.id, r.Name,
        r.OK ? "ok, port " + std::to_string(r.RemotePort) : "refused, " + r.Error);
  }
  c.send(EncodeLine(resp));
}

void handleLine(Server& s, ControlConn& c, std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Blank lines are dropped before the record, so the admin queries do not see them.
  if (line.find_first_not_of(" \t") == std::string::npos) return;
  Message m;
  if (Error err = DecodeJson(line, m)) {
    Say("conn %d: undecodable line (%s)", c.id, *err);
    // Recorded under a made-up type, so an admin can wait for or count "(invalid)". The connection
    // stays open.
    s.record(c.id, "(invalid)", std::move(line));
    return;
  }
  // Recorded before the dispatch, so messages that are then ignored can be waited for too. The
  // line is copied because the heartbeat branch still needs it.
  s.record(c.id, m.Type, line);
  if (m.Type == "auth") {
    onAuth(s, c, m);
  } else if (!c.authed) {
    Say("conn %d: %s before authentication ignored", c.id, m.Type);
  } else if (m.Type == "register") {
    onRegister(s, c, m);
  } else if (m.Type == "heartbeat") {
    s.lastHeartbeat = line;
    if (s.opt.answerHeartbeats) {
      Message resp;
      resp.Type = "heartbeatResp";
      c.send(EncodeLine(resp));
    }
  } else if (m.Type == "connResult") {
    Say("conn %d: connection %s failed: %s", c.id, m.ConnID, m.Error);
    s.pairing.fail(m.ConnID);
  } else {
    Say("conn %d: message type \"%s\" ignored", c.id, m.Type);
  }
}

// Takes the pointer by value: the coroutine keeps the connection alive even after a newer one has
// replaced it as current.
asio::awaitable<void> serveControl(Server& s, std::shared_ptr<ControlConn> c) {
  std::string pending;
  std::array<char, 8192> buf;
  while (!c->closed) {
    if (c->stalled) {
      // Nothing is read meanwhile, so the client's bytes pile up in the socket. Testing `closed`
      // as well lets a drop end a stalled connection; after an hour the loop simply waits again.
      co_await s.changed.waitFor([&] { return !c->stalled || c->closed; }, std::chrono::hours(1));
      continue;
    }
    boost::system::error_code ec;
    size_t n = co_await c->sock.async_read_some(asio::buffer(buf),
                                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A close from elsewhere also ends the read with an error, which is not worth a message.
      if (!c->closed) Say("conn %d: %s", c->id, ec.message());
      break;
    }
    pending.append(buf.data(), n);
    // One read may bring several lines or part of one: "a\nb\nc" handles a and b and keeps c until
    // its line feed comes.
    for (size_t pos; !c->closed && (pos = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, pos);
      pending.erase(0, pos + 1);
      handleLine(s, *c, std::move(line));
    }
    // Complete lines are gone by now, so the limit measures just the unfinished one.
    if (pending.size() > kMaxLine) {
      Say("conn %d: line over %d bytes, closing", c->id, static_cast<int64_t>(kMaxLine));
      break;
    }
  }
  // May repeat an earlier close, whose socket errors are ignored; after a read error or an
  // overlong line it is what tells the waiters.
  c->close();
  Say("conn %d: closed", c->id);
}

}  // namespace

asio::awaitable<void> AcceptControl(Server& s, tcp::acceptor& acc) {
  co_await AcceptEach(acc, [&s](tcp::socket sock) {
    auto c = std::make_shared<ControlConn>(++s.connCount, std::move(sock), s.changed);
    boost::system::error_code ec;
    // The peer may have gone already; with ec this gives an empty endpoint instead of throwing.
    auto peer = c->sock.remote_endpoint(ec);
    Say("conn %d: control connection from %s", c->id, peer.address().to_string());
    // Set before the wake-up, so a waiter that sees the new count also finds the new connection.
    // The previous one is not closed here.
    s.current = c;
    s.changed.notify();
    return serveControl(s, c);
  });
}

}  // namespace kestrune::testserver
