/*
 * The client and its control connection are driven here without a real server. Clients come from
 * the console fixture and their inner state is reached through ClientForTest; where a connection
 * is needed, Pair makes one over loopback and the test itself plays the server's side. Most
 * coroutines are run to their result one at a time, while the tests about concurrent or stalled
 * writes run the io_context on threads of their own, so that the test thread can read or shut down
 * meanwhile.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include "client/control_conn.h"
#include "client/stop_signal.h"
#include "console_fixture.h"

namespace kestrune {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

using test::Def;

// A client on a private io_context, without a connection.
using ClientCore = test::ClientFixture;

TEST_F(ClientCore, FreshClient) {
  auto c = make({Def("a", "tcp", "h:1"), Def("b", "udp", "h:2"), Def("c", "http", "h:3")});
  StatusView v = c->Status();
  EXPECT_EQ(v.State, "offline");
  EXPECT_EQ(v.StateMsg, "尚未连接");
  EXPECT_FALSE(ClientForTest::connected(*c));
  EXPECT_EQ(v.Sessions, 0);
  EXPECT_EQ(v.ConnectedAt, "");
  auto table = ClientForTest::tunnels(*c);
  ASSERT_EQ(table.size(), 3u);
  for (auto& [name, t] : table) {
    EXPECT_EQ(t->Source, "client");
    EXPECT_FALSE(t->registered);
  }
}

// A send without a connection returns its error and logs nothing. Registering logs one error when
// there is a tunnel to report, and nothing when the table is empty.
TEST_F(ClientCore, WithoutConnection) {
  struct Case {
    std::vector<TunnelDef> tunnels;
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {{}, {}},
      {{Def("a", "tcp", "h:1")}, {"ERROR 上报隧道失败：尚未连接到服务端"}},
  };
  for (const Case& k : cases) {
    auto c = make(k.tunnels);
    // The position is taken after the client is made, so only lines logged by the calls below are
    // compared.
    int64_t seq = log->Snapshot(0, 0).second;
    Message m;
    m.Type = "heartbeat";
    EXPECT_EQ(run(ClientForTest::send(*c, m)), Error("尚未连接到服务端"));
    run(ClientForTest::registerTunnels(*c));
    EXPECT_EQ(logLines(seq), k.logs);
  }
}

// A loopback connection: `conn` on a strand of the test's io_context, `peer`
// the server's side.
struct Pair {
  // One thread can play both sides: the kernel completes the connection in the listening queue, so
  // connect returns before accept is called. The client's socket gets a strand because some tests
  // run the io_context on two threads.
  explicit Pair(asio::io_context& io) : peer(io) {
    tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
    tcp::socket s(asio::make_strand(io));
    s.connect(acc.local_endpoint());
    acc.accept(peer);
    conn = std::make_shared<ControlConn>(ServerStream(std::move(s)), Timing{});
  }
  // read_until may take in more than one line. What follows the first newline stays in buf for the
  // next call: after reading "a\nb", this returns "a\n" and keeps "b".
  std::string readLine() {
    asio::read_until(peer, buf, '\n');
    std::string line(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + buf.size());
    line = line.substr(0, line.find('\n') + 1);
    buf.consume(line.size());
    return line;
  }
  tcp::socket peer;
  asio::streambuf buf;
  std::shared_ptr<ControlConn> conn;
};

// A reconnect asked for while there is no connection must not cut the one made later, so the first
// heartbeat still arrives. Asked for again with the connection in place, it does cut it, and the
// next send fails.
TEST_F(ClientCore, ReconnectRequestIsNotRemembered) {
  auto c = make({});
  c->RequestReconnect();
  Pair p(io);
  ClientForTest::setConn(*c, p.conn);
  Message m;
  m.Type = "heartbeat";
  EXPECT_EQ(run(ClientForTest::send(*c, m)), std::nullopt);
  EXPECT_EQ(p.readLine(), "{\"type\":\"heartbeat\"}\n");
  c->RequestReconnect();
  EXPECT_NE(run(ClientForTest::send(*c, m)), std::nullopt);
}

// Closing twice must do no more than closing once. The peer's read ending with eof shows that the
// socket itself was cut, not just the client's state changed.
TEST_F(ClientCore, CloseCutsTheConnection) {
  auto c = make({});
  Pair p(io);
  ClientForTest::setConn(*c, p.conn);
  c->Close();
  c->Close();
  EXPECT_TRUE(c->Stopped());
  char b;
  boost::system::error_code ec;
  p.peer.read_some(asio::buffer(&b, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

// Results are matched to tunnels by name. An assigned port replaces the configured one only when
// it is not 0: tunnel t starts with 5000, becomes 6000 when given 6000, and stays at 5000 when
// given 0 or refused.
TEST_F(ClientCore, ApplyRegisterResult) {
  struct Case {
    const char* what;
    TunnelResult result;
    bool registered;
    std::string regErr;
    int64_t port;  // of the named entry afterwards
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {"unknown name", {"nosuch", true, "", 9}, false, "", 0, {}},
      {"tcp with assigned port",
       {"t", true, "", 6000},
       true,
       "",
       6000,
       {"OK 隧道 t 注册成功（公网端口 6000 → 127.0.0.1:22）"}},
      {"port 0 keeps the port",
       {"t", true, "", 0},
       true,
       "",
       5000,
       {"OK 隧道 t 注册成功（公网端口 5000 → 127.0.0.1:22）"}},
      {"udp shows the local address only",
       {"u", true, "", 7000},
       true,
       "",
       7000,
       {"OK 隧道 u 注册成功（127.0.0.1:53）"}},
      {"domain form",
       {"w", true, "", 0},
       true,
       "",
       0,
       {"OK 隧道 w 注册成功（a.example.com → 127.0.0.1:80）"}},
      {"neither tcp nor domain",
       {"x", true, "", 0},
       true,
       "",
       0,
       {"OK 隧道 x 注册成功（127.0.0.1:81）"}},
      {"refusal",
       {"t", false, "端口被占用", 0},
       false,
       "端口被占用",
       5000,
       {"ERROR 隧道 t 注册失败：端口被占用"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto c = make({Def("t", "tcp", "127.0.0.1:22", 5000), Def("u", "udp", "127.0.0.1:53"),
                   Def("w", "http", "127.0.0.1:80", 0, "a.example.com"),
                   Def("x", "http", "127.0.0.1:81")});
    int64_t seq = log->Snapshot(0, 0).second;
    Message m;
    m.Type = "registerResp";
    m.Results = {k.result};
    ClientForTest::applyRegisterResult(*c, m);
    EXPECT_EQ(logLines(seq), k.logs);
    auto t = ClientForTest::findTunnel(*c, k.result.Name);
    // The unknown name has no entry to look at; that it logged nothing has been checked above.
    if (!t) continue;
    EXPECT_EQ(t->registered, k.registered);
    EXPECT_EQ(t->regErr, k.regErr);
    EXPECT_EQ(t->def.RemotePort, k.port);
  }
}

// Six writers send 12 lines each over one connection. At about 300000 bytes a line is likely to
// need several socket writes, so writers that were not kept apart would mix their pieces. Letter
// and length together make each of the 72 lines unique.
TEST_F(ClientCore, ConcurrentLinesStayWhole) {
  Pair p(io);
  constexpr int kWriters = 6, kLines = 12;
  std::set<std::string> expected;
  for (int w = 0; w < kWriters; ++w) {
    std::vector<std::string> lines;
    for (int i = 0; i < kLines; ++i) {
      lines.push_back(std::string(300000 + i, static_cast<char>('a' + w)) + "\n");
      expected.insert(lines.back());
    }
    asio::co_spawn(
        asio::make_strand(io),
        [conn = p.conn, lines]() -> asio::awaitable<void> {
          for (const auto& l : lines) EXPECT_EQ(co_await conn->writeLine(l), std::nullopt);
        },
        asio::detached);
  }
  // Two threads let writers on different strands run at once. This thread has to read before it
  // joins them, or the writes would stall on full socket buffers and the joins would never return.
  std::thread t1([&] { io.run(); }), t2([&] { io.run(); });
  int torn = 0;
  // erase returns 0 for a line that is mixed, cut short or already seen, so each of these counts
  // as torn.
  for (int i = 0; i < kWriters * kLines; ++i) torn += expected.erase(p.readLine()) == 0;
  t1.join();
  t2.join();
  EXPECT_EQ(torn, 0);
  EXPECT_TRUE(expected.empty());
}

// The 64 MiB write cannot fit into the socket buffers and stalls, with the small one waiting
// behind it. Shutting down must end both, and the waiting write gets the error of the first, as
// does one made after the failure.
TEST_F(ClientCore, ShutdownCutsStalledWriteAndFailureIsRemembered) {
  Pair p(io);  // the peer never reads
  auto big = asio::co_spawn(io, p.conn->writeLine(std::string(64 << 20, 'x')), asio::use_future);
  auto queued = asio::co_spawn(io, p.conn->writeLine("small\n"), asio::use_future);
  std::thread runner([&] { io.run(); });
  std::this_thread::sleep_for(100ms);  // let the big write fill the buffers
  p.conn->shutdown();
  ASSERT_EQ(big.wait_for(10s), std::future_status::ready);
  Error first = big.get();
  ASSERT_NE(first, std::nullopt);
  EXPECT_EQ(queued.get(), first);
  runner.join();
  EXPECT_EQ(run(p.conn->writeLine("later\n")), first);
}

TEST_F(ClientCore, ControlSocketDetectsDeadPeer) {
  Pair p(io);
  int fd = p.conn->stream().socket().native_handle();
  auto get = [fd](int level, int name) {
    int v = 0;
    socklen_t len = sizeof v;
    getsockopt(fd, level, name, &v, &len);
    return v;
  };
  // The production liveness settings, as the kernel holds them.
  EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), 5);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), 3);
  // The probes alone would need 15 + 3 × 5 = 30 seconds to give up on a silent peer. This limit,
  // in milliseconds, ends it at about 25, and also covers sent data that is never acknowledged,
  // during which keepalive does not probe.
  EXPECT_EQ(get(IPPROTO_TCP, TCP_USER_TIMEOUT), 25000);
}

// waitUntil yields true when the signal is given and false when the deadline passes. The three
// cases are a signal given before the wait, which must be remembered, one never given, and one
// given during the wait.
TEST_F(ClientCore, StopSignal) {
  auto ex = asio::make_strand(io);
  // An hour away, so a true result cannot be the deadline running out.
  auto far = std::chrono::steady_clock::now() + 1h;
  auto given = std::make_shared<StopSignal>(ex);
  given->give();
  EXPECT_TRUE(run(given->waitUntil(far)));
  auto quiet = std::make_shared<StopSignal>(ex);
  EXPECT_FALSE(run(quiet->waitUntil(std::chrono::steady_clock::now())));
  auto later = std::make_shared<StopSignal>(ex);
  // The short delay lets the wait begin first, so that give() has to wake a waiter.
  asio::co_spawn(
      ex,
      [later]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
        co_await t.async_wait(asio::use_awaitable);
        later->give();
      },
      asio::detached);
  EXPECT_TRUE(run(later->waitUntil(far)));
}

}  // namespace
}  // namespace kestrune
