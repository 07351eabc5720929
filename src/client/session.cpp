#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <shared_mutex>

#include "client/client.h"
#include "client/control_conn.h"
#include "client/stop_signal.h"
#include "common/memtrim.h"
#include "common/result.h"
#include "common/timing.h"
#include "net/proxy_dial.h"
#include "net/proxy_url.h"
#include "net/server_stream.h"
#include "net/tls_client.h"
#include "proto/control_reader.h"

namespace kestrune {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr int kNotReadyPolls = 30;

asio::awaitable<void> sleepFor(asio::any_io_executor ex, std::chrono::steady_clock::duration d) {
  asio::steady_timer t(ex, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Why the control stream gave no message: the failure's text, and whether
// the read timed out (as a read does when the kernel's send timeout ends
// the connection).
struct ReadEnd {
  std::string text;
  bool timedOut = false;
};

// Reads the next message from the control stream into `out`; why not when
// the stream ends, fails or carries something undecodable.
asio::awaitable<std::optional<ReadEnd>> readMessage(ServerStream& stream, ControlReader& reader,
                                                    Message& out) {
  for (;;) {
    Result<bool> got = reader.next(out);
    if (!got) co_return ReadEnd{got.error()};
    if (*got) co_return std::nullopt;
    std::span<char> space = reader.space();
    auto [ec, n] = co_await stream.readSome(asio::buffer(space.data(), space.size()));
    if (ec == asio::error::eof) co_return ReadEnd{reader.endOfStream()};
    if (ec) co_return ReadEnd{ec.message(), ec == asio::error::timed_out};
    reader.commit(n);
  }
}

// Ends the session once a server that answers heartbeats has been silent
// for `limit`. Silence from a server that never answered one proves
// nothing: it may not answer heartbeats at all.
asio::awaitable<void> watchSilence(std::shared_ptr<ControlConn> conn,
                                   std::shared_ptr<StopSignal> stop, Timing::ms limit) {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    const auto due = conn->answersHeartbeats() ? conn->lastHeard() + limit : Clock::now() + limit;
    if (co_await stop->waitUntil(due)) co_return;
    if (conn->answersHeartbeats() && Clock::now() - conn->lastHeard() >= limit) {
      conn->cutSilent();
      co_return;
    }
  }
}

}  // namespace

// Authenticates on a fresh connection: true when the server accepted the
// credential (the session facts are then stored and the tunnels registered),
// false when it refused; a failure ends the session. `via` is the proxy the
// connection goes through, as shown, or empty.
asio::awaitable<Result<bool>> Client::authenticate(ControlConn& conn, ControlReader& reader,
                                                   const std::string& addr,
                                                   const std::string& via) {
  Message auth;
  auth.Type = "auth";
  {
    std::shared_lock lk(mu);
    auth.Token = cfg->Credential();
    auth.ClientName = cfg->ClientName;
  }
  auth.OS = kOS;
  auth.Arch = kArch;
  auth.Version = kProtoVersion;
  if (Error e = co_await conn.writeLine(EncodeLine(auth)))
    co_return Failure{Format("发送认证信息失败：%v", *e)};

  Message resp;
  asio::steady_timer limit(ctl, timing.authWait);
  auto first = co_await (readMessage(conn.stream(), reader, resp) ||
                         limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  std::optional<ReadEnd> failed = ReadEnd{"i/o timeout", true};
  if (first.index() == 0) failed = std::get<0>(first);
  if (failed) co_return Failure{Format("等待服务端认证响应失败：%v", failed->text)};
  if (resp.Type != "authResp") co_return Failure{Format("服务端响应异常：%s", resp.Type)};

  if (!resp.OK) {
    std::string reason = resp.Error.empty() ? "服务端拒绝接入" : resp.Error;
    setState("offline", reason);
    log->Error("接入被拒绝：%s", reason);
    co_await sleepFor(ctl, timing.refusalPause);
    co_return false;
  }

  // A port the platform would cut to 16 bits must not send data channels
  // elsewhere; 0 means the configured one.
  if (resp.DataPort < 0 || resp.DataPort > 65535) {
    co_return Failure{Format("服务端通告的数据端口无效：%d", resp.DataPort)};
  }
  int64_t port = resp.DataPort;
  {
    std::unique_lock lk(mu);
    if (port == 0) port = cfg->DataPort;
    dataPort = port;
    serverProto = resp.Version;
    if (!resp.PublicHost.empty()) publicHost = resp.PublicHost;
    if (!resp.WebEntries.empty()) webEntries = resp.WebEntries;
    connectedAt = std::chrono::system_clock::now();
  }
  ++sessions;
  setState("online", "已连接到服务端");
  if (via.empty()) {
    log->OK("已连接到服务端 %s（数据端口 %d）", addr, port);
  } else {
    log->OK("已连接到服务端 %s（数据端口 %d，经代理 %s）", addr, port, via);
  }
  applyServerTunnels(resp.Tunnels);
  co_await registerTunnels();
  co_return true;
}

// Reads and handles the server's messages one at a time until the
// connection fails or the server sends "kick".
asio::awaitable<Error> Client::readLoop(ControlConn& conn, ControlReader& reader) {
  for (;;) {
    Message m;
    if (auto end = co_await readMessage(conn.stream(), reader, m)) {
      co_return Format("控制连接已断开：%v", conn.endCause(end->text, end->timedOut));
    }
    conn.heard(m.Type == "heartbeatResp");
    if (m.Type == "kick") {
      co_return Format("被服务端断开：%s", m.Error);
    } else if (m.Type == "reload") {
      NoteMemoryChurn();
      log->Info("服务端更新了隧道配置");
      applyServerTunnels(m.Tunnels);
      co_await registerTunnels();
    } else if (m.Type == "newConn") {
      forwarder->start(std::move(m));
    } else if (m.Type == "registerResp") {
      applyRegisterResult(m);
    } else if (m.Type != "heartbeatResp") {
      log->Warn("收到未知消息：%s", m.Type);
    }
  }
}

asio::awaitable<void> Client::Run() {
  auto delay = timing.firstDelay;
  while (!stopped) {
    auto ready = [this] {
      std::shared_lock lk(mu);
      return cfg->Ready();
    };
    if (Error missing = ready()) {
      setState("offline", *missing);
      log->Error("配置不完整：%s", *missing);
      for (int i = 0; i < kNotReadyPolls && !stopped; ++i) {
        co_await sleepFor(ctl, timing.notReadyPoll);
        co_await reloadIfChanged();
        if (!ready()) break;
      }
      continue;
    }
    const SessionEnd end = co_await session();
    if (stopped) co_return;
    if (end.err) log->Warn("连接中断：%v", *end.err);
    // A proxy or a TLS handshake that lets the client down stays in view
    // until the next try: its reason is what the user has to act on.
    std::string msg = Format("已断开，%v 后重连", DurationText(delay));
    if (end.inView) msg = *end.err;
    setState("offline", std::move(msg));
    co_await sleepFor(ctl, delay);
    if (delay < timing.delayGrowsBelow) delay += timing.delayStep;
  }
}

// The control connection as the protocol will read it: through TLS when the
// session has a TLS client, which data channels then share.
asio::awaitable<Result<ServerStream>> Client::secure(asio::ip::tcp::socket sock,
                                                     std::shared_ptr<TlsClient> tlsClient) {
  if (!tlsClient) co_return ServerStream(std::move(sock));
  auto t = co_await tlsClient->connect(std::move(sock), timing.tlsHandshake, timing.tlsCertVerdict);
  if (!t) co_return Failure{t.error()};
  const TlsFacts& f = (*t)->facts();
  if (f.matchedPin.empty()) {
    log->Info("TLS 已验证：%s，%s，证书 %s，有效期至 %s", f.version, f.cipher, f.subject,
              f.expires);
  } else {
    log->Info("TLS 已验证：%s，%s，公钥指纹 %s", f.version, f.cipher, f.matchedPin);
  }
  std::unique_lock lk(mu);
  tls = std::move(tlsClient);
  tlsFacts = f;
  co_return ServerStream(std::move(*t));
}

asio::awaitable<Client::SessionEnd> Client::session() {
  ServerDial dial;
  {
    std::shared_lock lk(mu);
    dial = DialToServer(*cfg, cfg->ControlPort);
  }
  const std::string addr = dial.addr, proxy = dial.proxy;
  // Named values, not conditional expressions: GCC 12 destroys the
  // temporaries of a conditional inside a coroutine twice.
  std::string via, connecting = "正在连接 " + addr;
  if (!proxy.empty()) {
    via = MaskProxyURL(proxy);
    connecting = Format("正在通过代理 %s 连接 %s", via, addr);
  }
  setState("connecting", std::move(connecting));
  // The settings' files are read before anything is dialled; what is wrong
  // with them, or with the server's certificate, stays in view until the
  // next try, like a failing proxy.
  std::shared_ptr<TlsClient> tlsClient;
  if (dial.tls) {
    auto made = TlsClient::Make(*dial.tls);
    if (!made) co_return SessionEnd{Format("无法连接服务端 %s：%v", addr, made.error()), true};
    tlsClient = std::move(*made);
  }
  auto sock = co_await DialServer(ctl, proxy, addr, timing.controlDial, timing.attemptDelay);
  // Through a proxy the failure already says which side failed.
  if (!sock && !proxy.empty()) co_return SessionEnd{sock.error(), true};
  if (!sock) co_return SessionEnd{Format("无法连接服务端 %s：%v", addr, sock.error())};
  auto stream = co_await secure(std::move(*sock), tlsClient);
  if (!stream) co_return SessionEnd{Format("无法连接服务端 %s：%v", addr, stream.error()), true};

  auto conn = std::make_shared<ControlConn>(std::move(*stream), timing);
  ControlReader reader;
  setConn(conn);
  Result<bool> accepted = co_await authenticate(*conn, reader, addr, via);
  Error err;
  // A server that refuses the client's certificate under TLS 1.3 does so
  // only once the handshake is over: it shows on the first read, and is the
  // user's to act on like a failed handshake.
  bool inView = false;
  if (!accepted) {
    err = accepted.error();
    inView = conn->stream().tls() && conn->stream().tls()->failedInTls();
  }
  if (accepted && *accepted) {
    auto stop = std::make_shared<StopSignal>(ctl);
    asio::co_spawn(
        ctl,
        [self = shared_from_this(), stop]() -> asio::awaitable<void> {
          co_await self->heartbeat(stop);
        },
        asio::detached);
    if (timing.serverSilence.count() > 0) {
      asio::co_spawn(ctl, watchSilence(conn, stop, timing.serverSilence), asio::detached);
    }
    err = co_await readLoop(*conn, reader);
    stop->give();
  }
  // Way out: stop the heartbeat (above), cut the connection, empty the slot.
  // The descriptor itself goes with the last holder of `conn`.
  conn->shutdown();
  setConn(nullptr);
  {
    std::unique_lock lk(mu);
    tls = nullptr;
    tlsFacts.reset();
  }
  co_return SessionEnd{err, inView};
}

}  // namespace kestrune
