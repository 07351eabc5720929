/*
 * Runs the local console's listener. StartLocalWeb opens the acceptor on a new strand, builds the
 * state that connections share and spawns the accept loop there; the loop hands each accepted
 * socket to a detached coroutine on a strand of its own. Stop closes the acceptor, which makes the
 * pending accept fail and so ends the loop.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>

#include "client/client.h"
#include "common/memtrim.h"
#include "common/text.h"
#include "console/conn.h"
#include "console/listen.h"
#include "console/server.h"
#include "net/hostport.h"
#include "net/net.h"

namespace kestrune {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Running out of descriptors or buffers passes; the listener is retried
// after a short pause instead of giving the console up.
bool temporary(const boost::system::error_code& ec) {
  // no_descriptors is EMFILE, the process's own limit; ENFILE, the system-wide one, is compared by
  // number. connection_aborted means the peer gave up before it was accepted, which says nothing
  // about the listener.
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec.value() == ENFILE;
}

// Runs on the listener's strand.
asio::awaitable<void> serve(std::shared_ptr<console::Console> con,
                            std::shared_ptr<tcp::acceptor> acc) {
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    auto [ec, sock] = co_await acc->async_accept(asio::any_io_executor(asio::make_strand(con->io)),
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec && temporary(ec)) {
      asio::steady_timer t(acc->get_executor(), pause);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      // Doubles from 5 ms up to 640 ms, then stays at 1000 ms; the next successful accept sets it
      // back to 5.
      pause = std::min(pause * 2, std::chrono::milliseconds(1000));
      continue;
    }
    if (ec) {
      // A listener closed by Stop ends quietly.
      if (ec != asio::error::operation_aborted && acc->is_open()) {
        con->log->Error("本地界面异常退出: %v", ec.message());
      }
      co_return;
    }
    pause = std::chrono::milliseconds(5);
    NoteMemoryChurn();
    SetNoDelay(sock);
    auto ex = sock.get_executor();
    asio::co_spawn(ex, console::serveConn(con, std::move(sock)), asio::detached);
  }
}

}  // namespace

asio::awaitable<void> console::LocalWeb::Stop() {
  auto close = [acc = acc_]() -> asio::awaitable<void> {
    boost::system::error_code ec;
    acc->close(ec);
    co_return;
  };
  // An acceptor must not be used from two threads at once, so the close runs on the strand of the
  // accept loop; the caller resumes only when it is done.
  co_await asio::co_spawn(strand_, std::move(close), asio::use_awaitable);
}

Result<std::shared_ptr<console::LocalWeb>> console::StartLocalWeb(std::shared_ptr<Client> client,
                                                                  std::shared_ptr<Logger> log,
                                                                  asio::any_io_executor io,
                                                                  Timing::ms headerLimit) {
  const ConnectionSettings settings = client->Settings();
  const std::string& bind = settings.localWebBind;
  const int64_t port = settings.localWebPort;
  std::string addr = JoinHostPort(bind, port);
  asio::any_io_executor strand = asio::make_strand(io);
  auto acc = console::Listen(strand, bind, port);
  if (!acc) return Failure{Format("本地界面端口 %d 监听失败: %w", port, acc.error())};
  boost::system::error_code ec;
  const auto at = acc->local_endpoint(ec);
  // The endpoint is read back from the socket, so the client learns the address really bound. This
  // must precede the move of client below.
  if (!ec) client->ConsoleListening(at.address(), at.port());
  auto shared = std::make_shared<tcp::acceptor>(std::move(*acc));
  auto con = std::make_shared<console::Console>(console::Console{
      std::move(client), io, log, console::BrowserGuard{bind, HostName()}, headerLimit});
  // An exception that leaves serve arrives here; the captured con keeps the logger alive until
  // then.
  asio::co_spawn(strand, serve(con, shared), [con](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      con->log->Error("本地界面异常退出: %v", std::string(ex.what()));
    }
  });
  if (bind != "127.0.0.1" && bind != "localhost") {
    log->Warn("本地管理界面绑定在 %s，同网段的其它机器也能访问，请自行确认是否合适", addr);
  }
  log->OK("本地管理界面：http://%s/", addr);
  // The accept loop holds the acceptor too, so dropping the returned object does not end the
  // listening; Stop does.
  return std::make_shared<console::LocalWeb>(strand, std::move(shared));
}

}  // namespace kestrune
