// The test server and its fixture, driven by a hand-written client on raw
// sockets, so that the client's own tests can rely on them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fstream>

#include "json/json_bind.h"
#include "support/testserver.h"

namespace kestrune::test {
namespace {

// A blocking loopback socket with bounded reads.
class Conn {
 public:
  // SOCK_CLOEXEC keeps the descriptor out of processes the tests start; a copy held there would
  // keep the connection open after close().
  Conn(int port, int type = SOCK_STREAM) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // For a SOCK_DGRAM socket, connect() just fixes the peer address, so ok() then says nothing
    // about whether something listens there.
    ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

  // Sends with a single call and counts a short send as failure. MSG_NOSIGNAL turns a write to a
  // closed peer into a false result instead of a SIGPIPE that would end the test binary. On a UDP
  // socket, empty data still sends a datagram, and 0 == 0 reports success.
  bool write(std::string_view data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Up to `n` bytes, or until the peer's end of stream; nothing read by the
  // limit gives what came so far.
  std::string read(size_t n, std::chrono::milliseconds limit = 10s) {
    std::string out;
    // The limit applies afresh to each wait, so it bounds the silence between pieces and not the
    // whole read.
    while (out.size() < n && readSome(out, n - out.size(), limit)) {
    }
    return out;
  }
  // One line without its line feed; nullopt on end of stream or timeout.
  std::optional<std::string> line(std::chrono::milliseconds limit = 10s) {
    for (;;) {
      // One recv may bring several lines. With "a\nb\n" buffered, this call returns "a" and leaves
      // "b\n" for the next one. A partial line also stays in buf_ after a timeout, so a later call
      // can complete it.
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      if (!readSome(buf_, 65536, limit)) return std::nullopt;
    }
  }
  // Whether the peer ended the stream (or reset it) within the limit.
  bool ended(std::chrono::milliseconds limit = 10s) {
    std::string rest;
    // Throws away whatever is still unread, buffered bytes included, until readSome fails. A
    // timeout leaves eof_ unset, which is how a silent but open peer is told from a finished one.
    while (readSome(rest, 65536, limit)) {
    }
    return eof_;
  }
  // One datagram, for a connected UDP socket.
  std::optional<std::string> datagram(std::chrono::milliseconds limit = 10s) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    char b[65536];
    ssize_t n = ::recv(fd_, b, sizeof b, 0);
    // Zero is a valid length here: an empty datagram gives an empty string, distinct from the
    // nullopt of a timeout or error.
    if (n < 0) return std::nullopt;
    return std::string(b, static_cast<size_t>(n));
  }

 private:
  bool readSome(std::string& into, size_t max, std::chrono::milliseconds limit) {
    // Bytes left over from line() came first on the stream, so they must be handed out before the
    // socket is read again. When line() itself is filling buf_, this branch is skipped, as it
    // would move the buffer into itself.
    if (!buf_.empty() && &into != &buf_) {
      size_t take = std::min(max, buf_.size());
      into += buf_.substr(0, take);
      buf_.erase(0, take);
      return true;
    }
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(limit.count())) <= 0) return false;
    char b[65536];
    // Asking for no more than max leaves the surplus in the kernel, so read(7) does not swallow
    // the bytes of the next read.
    ssize_t n = ::recv(fd_, b, std::min(max, sizeof b), 0);
    // Zero is the peer's orderly end and a negative result an error such as a reset; both count as
    // the end of the stream.
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    into.append(b, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  bool ok_ = false;
  bool eof_ = false;
  std::string buf_;
};

// A missing line, malformed JSON and a non-object all give an empty object, so the field checks
// that follow fail as ordinary expectations. A true result from ParseJson means failure.
boost::json::object parse(const std::optional<std::string>& line) {
  boost::json::value v;
  if (!line || ParseJson(*line, v) || !v.is_object()) return {};
  return v.as_object();
}

// An absent field and one that is not a string both read as "", so tests that care about presence
// check contains() or the emptiness separately.
std::string text(const boost::json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

int64_t number(const boost::json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_int64() ? v->as_int64() : 0;
}

// Puts a two-byte length, high byte first, before the payload: 1000 bytes give 3 and 232, as 3 *
// 256 + 232 = 1000. The payload must stay within 65535 bytes, since higher bits of the size are
// lost.
std::string frame(std::string_view payload) {
  std::string f = {static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size() & 255)};
  return f.append(payload);
}

// A fake client that has authenticated with `token`.
struct FakeClient {
  // The constructor sends the request and waits for the answer, so the exchange is over once the
  // object exists. The token goes into the JSON unescaped and must hold no quotes or backslashes.
  FakeClient(TestServer& s, std::string token = "test-code") : ctl(s.controlPort()) {
    ctl.write(R"({"type":"auth","token":")" + token +
              R"(","clientName":"fake"})"
              "\n");
    authResp = parse(ctl.line());
  }
  // Registers one tunnel with a server-chosen port; whether it was accepted.
  bool registerOne(const std::string& name, const std::string& type) {
    ctl.write(R"({"type":"register","tunnels":[{"name":")" + name + R"(","type":")" + type +
              R"(","localAddr":"a:1"}]})"
              "\n");
    boost::json::object resp;
    // The empty resp makes the loop run at least once. Lines skipped here are gone, so a test that
    // needs a newConn must read it before registering again.
    while (text(resp, "type") != "registerResp") {  // skips newConn and the like
      auto line = ctl.line();
      if (!line) return false;
      resp = parse(line);
    }
    auto* results = resp.if_contains("results");
    return results && results->is_array() && results->as_array().size() == 1 &&
           results->as_array()[0].as_object().contains("ok");
  }
  Conn ctl;
  boost::json::object authResp;
};

TEST(TestServer, CommandLine) {
  std::string dir = MakeTempDir();
  std::ofstream(dir + "/tunnels.json") << R"([{"name":"f","type":"tcp","localAddr":"a:1"}])";
  struct Case {
    std::vector<std::string> args;
    int status;  // -1: still running once ready
    std::string output;
  };
  // Status 2 marks a rejected command line, while the bad host gets past the parser and ends with
  // 1. Values are given both as a separate argument and after "=", and "@" makes the tunnels value
  // a file to read.
  const Case cases[] = {
      {{"--help"}, 0, "admin"},
      {{"--nope", "1"}, 2, "unknown option: --nope"},
      {{"--control-port", "70000"}, 2, "bad port: 70000"},
      {{"--control-port"}, 2, "missing value for --control-port"},
      {{"--tunnels", "{}"}, 2, "not a JSON array"},
      {{"--tunnels", "@" + dir + "/missing.json"}, 2, "cannot read"},
      {{"--host", "not-an-address", "--control-port=0"}, 1, "not-an-address"},
      {{"--tunnels=@" + dir + "/tunnels.json", "--control-port=0", "--data-port=0"},
       -1,
       "tunnel f: public tcp port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Process p(KESTRUNE_TESTSERVER_BIN, c.args);
    if (c.status < 0) {
      EXPECT_TRUE(p.waitStdout("testserver ready"));
    } else {
      EXPECT_EQ(p.wait(), c.status);
    }
    // Both output streams are searched, so a case need not say which one carries its message.
    EXPECT_NE((p.out() + p.err()).find(c.output), std::string::npos) << p.out() << p.err();
  }
}

TEST(TestServer, AnswersAuthByCredentialAndMode) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string token;
    std::string wantType;
    bool wantOk;
    std::string wantError;
  };
  const Case cases[] = {
      {"known code", {"--code", "good", "--code", "other"}, "good", "authResp", true, ""},
      {"unknown code", {"--code", "good"}, "bad", "authResp", false, "接入码无效"},
      {"any code when none given", {}, "whatever", "authResp", true, ""},
      {"own refusal text",
       {"--code", "g", "--refuse-text", "停用"},
       "x",
       "authResp",
       false,
       "停用"},
      {"wrong first type", {"--auth-reply", "heartbeatResp"}, "x", "heartbeatResp", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(c.args);
    ASSERT_TRUE(server.ok());
    FakeClient client(server, c.token);
    EXPECT_EQ(text(client.authResp, "type"), c.wantType);
    // Presence of the key is what counts: a refusal is expected to leave "ok" out, and "ok":false
    // would fail here.
    EXPECT_EQ(client.authResp.contains("ok"), c.wantOk);
    EXPECT_EQ(text(client.authResp, "error"), c.wantError);
    if (c.wantOk) {
      EXPECT_EQ(number(client.authResp, "dataPort"), server.dataPort());
      EXPECT_EQ(text(client.authResp, "version"), "1.0.0");
      EXPECT_EQ(text(client.authResp, "publicHost"), "127.0.0.1");
    }
  }
}

TEST(TestServer, SilentAuthThenAnswerSentInPieces) {
  TestServer server({"--auth-reply", "silent"});
  ASSERT_TRUE(server.ok());
  Conn ctl(server.controlPort());
  ctl.write(R"({"type":"auth","token":"t"})"
            "\n");
  // The server must have taken in the auth line first, so that the control connection is known
  // before the test sends on it.
  ASSERT_TRUE(server.waitMessage("auth"));
  ASSERT_TRUE(server.sendSplit(R"({"type":"authResp","ok":true,"dataPort":9})", 4, 20ms));
  ASSERT_TRUE(server.sendMerged({R"({"type":"a"})", R"({"type":"b"})"}));
  // The text brings its own line feed: 12 characters of JSON and the feed make the 13 given.
  ASSERT_TRUE(server.sendBytes(std::string("{\"type\":\"c\"}\n", 13)));
  // In silent mode no automatic answer comes ahead, so the first line read must be the one sent in
  // pieces, put together again by line().
  EXPECT_EQ(ctl.line(), R"({"type":"authResp","ok":true,"dataPort":9})");
  EXPECT_EQ(ctl.line(), R"({"type":"a"})");
  EXPECT_EQ(ctl.line(), R"({"type":"b"})");
  EXPECT_EQ(ctl.line(), R"({"type":"c"})");
}

TEST(TestServer, RecordsWhatTheClientSentInOrder) {
  TestServer server;
  ASSERT_TRUE(server.ok());
  FakeClient client(server);
  const std::string hb1 =
      R"({"type":"heartbeat","ts":1,"stats":[{"name":"a","inBytes":1,"outBytes":2}]})";
  const std::string hb2 = R"({"type":"heartbeat","ts":2})";
  client.ctl.write(hb1 + "\n" + hb2 + "\n" + "not json\n");
  // Waiting takes messages in turn: the second call yields hb2 and not hb1 again, and the 50 ms
  // wait below finds no third heartbeat.
  EXPECT_EQ(server.waitMessage("heartbeat"), hb1);
  EXPECT_EQ(server.waitMessage("heartbeat"), hb2);
  EXPECT_EQ(server.waitMessage("(invalid)"), "not json");
  EXPECT_FALSE(server.waitMessage("heartbeat", 50ms));
  EXPECT_EQ(parse(client.ctl.line())["type"], "heartbeatResp");
  EXPECT_EQ(server.lastHeartbeat(), hb2);
  // The counts and records still include messages already taken by waitMessage. The four lines are
  // the auth, two heartbeats and the invalid one.
  EXPECT_EQ(server.count("heartbeat"), 2);
  EXPECT_EQ(server.lines().size(), 4u);
  EXPECT_EQ(server.connections(), 1);
}

TEST(TestServer, RegisterAcceptsValidTunnelsAndOpensTheirPorts) {
  TestServer server;
  ASSERT_TRUE(server.ok());
  FakeClient client(server);
  // The port is picked beforehand so that the last tunnel can ask for a definite number and be
  // checked against it.
  int taken = FreePort();
  client.ctl.write(R"({"type":"register","tunnels":[)"
                   R"({"name":"t","type":"TCP","localAddr":"a:1"},)"
                   R"({"name":"u","type":"udp","localAddr":"a:1"},)"
                   R"({"name":"w","type":"http","localAddr":"a:1","domain":"x.example"},)"
                   R"({"name":"","type":"tcp","localAddr":"a:1"},)"
                   R"({"name":"f","type":"ftp","localAddr":"a:1"},)"
                   R"({"name":"t","type":"tcp","localAddr":"a:1"},)"
                   R"({"name":"big","type":"tcp","localAddr":"a:1","remotePort":70000},)"
                   R"({"name":"fixed","type":"tcp","localAddr":"a:1","remotePort":)" +
                   std::to_string(taken) + "}]}\n");
  auto resp = parse(client.ctl.line());
  ASSERT_EQ(text(resp, "type"), "registerResp");
  auto ports = server.publicPorts();
  struct Want {
    const char* name;
    bool ok;
    std::string error;
    int port;  // -1: any non-zero port
  };
  // Rows follow the order of the request, because results are compared by index; the name "t"
  // occurs twice and could not serve as a key. The http tunnel is accepted without a port, so its
  // number is 0.
  const Want want[] = {
      {"t", true, "", ports["t"]},
      {"u", true, "", ports["u"]},
      {"w", true, "", 0},
      {"", false, "隧道名称不能为空", 0},
      {"f", false, "不支持的隧道类型：ftp", 0},
      {"t", false, "隧道名称重复：t", 0},
      {"big", false, "远程端口无效：70000", 0},
      {"fixed", true, "", taken},
  };
  const auto& results = resp["results"].as_array();
  // A differing size must stop the test here, before the loop indexes past the table.
  ASSERT_EQ(results.size(), std::size(want));
  for (size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i].as_object();
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(text(r, "name"), want[i].name);
    EXPECT_EQ(r.at("ok").as_bool(), want[i].ok);
    EXPECT_EQ(text(r, "error"), want[i].error);
    EXPECT_EQ(number(r, "remotePort"), want[i].port);
  }
  // The table took its port for "t" from this same map, where a missing name reads as 0 and would
  // match an absent remotePort. This check rules that out.
  EXPECT_GT(ports["t"], 0);
  EXPECT_EQ(ports.size(), 3u);  // t, u, fixed
  // This visit may put a newConn line on the control connection, which registerOne skips while it
  // waits for its reply.
  Conn probe(ports["t"]);
  EXPECT_TRUE(probe.ok());

  // A later register is the complete list: tunnels left out lose their port.
  ASSERT_TRUE(client.registerOne("u", "udp"));
  auto after = server.publicPorts();
  // Tunnel "u" was registered again without asking for a port and must keep the number it had.
  EXPECT_EQ(after, (std::map<std::string, int>{{"u", ports["u"]}}));
}

// A registered tcp tunnel "t" and one visitor on its public port, announced
// to the fake client as `nc`.
class PublicTcpTest : public ::testing::Test {
 protected:
  // The order matters: the public port exists after registration, and the server announces the
  // visitor once it has connected. A failed assertion here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    ASSERT_TRUE(client.registerOne("t", "tcp"));
    visitor = std::make_unique<Conn>(server.publicPort("t"));
    ASSERT_TRUE(visitor->ok());
    nc = parse(client.ctl.line());
  }
  TestServer server;
  // Declared after server, since its constructor connects to it; destruction then runs in reverse,
  // closing the client first.
  FakeClient client{server};
  // Held by pointer because Conn connects on construction, when the port must already be known.
  std::unique_ptr<Conn> visitor;
  boost::json::object nc;
};

TEST_F(PublicTcpTest, PairsWithDataChannel) {
  EXPECT_EQ(text(nc, "type"), "newConn");
  EXPECT_EQ(text(nc, "tunnel"), "t");
  EXPECT_FALSE(nc.contains("udp"));
  std::string id = text(nc, "connId");
  ASSERT_FALSE(id.empty());

  // Payload right behind the preamble, in the same segment, is not lost.
  Conn data(server.dataPort());
  data.write(id + "\nwelcome");
  EXPECT_EQ(visitor->read(7), "welcome");
  visitor->write("request");
  EXPECT_EQ(data.read(7), "request");
  // Half-close travels both ways, and the open direction keeps working.
  visitor->shutdownWrite();
  // Just the reading side of the data channel has ended, so the write that follows must still
  // reach the visitor.
  EXPECT_TRUE(data.ended());
  data.write("late answer");
  EXPECT_EQ(visitor->read(11), "late answer");
  data.shutdownWrite();
  EXPECT_TRUE(visitor->ended());
  EXPECT_EQ(server.dataChannels(), std::vector<std::string>{id});
}

TEST_F(PublicTcpTest, ClosedWhenClientReportsFailure) {
  client.ctl.write(R"({"type":"connResult","error":"down","connId":")" + text(nc, "connId") +
                   "\"}\n");
  EXPECT_TRUE(visitor->ended());
  // A data channel that comes too late, or names nothing, is closed.
  Conn stray(server.dataPort());
  stray.write(text(nc, "connId") + "\n");
  EXPECT_TRUE(stray.ended());
}

TEST(TestServer, PublicConnectionsCarryTheTargetSet) {
  TestServer server;
  ASSERT_TRUE(server.ok());
  FakeClient client(server);
  ASSERT_TRUE(client.registerOne("t", "tcp"));
  const char* targets[] = {"10.0.0.5:22", ""};
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    // The target has to be set before the visitor connects, as the announcement that carries it
    // follows the connection. The second round clears it; an empty and an absent target look the
    // same to text().
    ASSERT_TRUE(server.setTarget("t", target));
    Conn visitor(server.publicPort("t"));
    EXPECT_EQ(text(parse(client.ctl.line()), "target"), target);
  }
}

TEST(TestServer, CarriesUdpDatagramsAsFrames) {
  TestServer server;
  ASSERT_TRUE(server.ok());
  FakeClient client(server);
  ASSERT_TRUE(client.registerOne("u", "udp"));
  Conn peer(server.publicPort("u"), SOCK_DGRAM);
  // Connecting a UDP socket sends nothing, so this first datagram is what brings the newConn. It
  // must be kept until the data channel arrives below.
  peer.write("first");
  auto nc = parse(client.ctl.line());
  EXPECT_EQ(text(nc, "tunnel"), "u");
  EXPECT_TRUE(nc.contains("udp"));
  Conn data(server.dataPort());
  data.write(text(nc, "connId") + "\n");
  // Seven bytes are the two of the length and the five of "first".
  EXPECT_EQ(data.read(7), frame("first"));
  peer.write("");
  EXPECT_EQ(data.read(2), frame(""));
  // Three frames of 6, 2 and 1002 bytes go out in one write, so the server has to cut them apart
  // by their lengths.
  data.write(frame("back") + frame("") + frame(std::string(1000, 'x')));
  EXPECT_EQ(peer.datagram(), "back");
  // This matches an empty datagram that really arrived; a timeout would give nullopt and fail.
  EXPECT_EQ(peer.datagram(), "");
  EXPECT_EQ(peer.datagram(), std::string(1000, 'x'));
}

TEST(TestServer, ManualNewConnRelaysThroughTap) {
  TestServer server;
  ASSERT_TRUE(server.ok());
  FakeClient client(server);
  // No tunnel "web" is registered: the test itself triggers the announcement and plays the public
  // end through the tap's port.
  auto tap = server.newConn("web", "m-1", false, "10.0.0.5:22");
  ASSERT_TRUE(tap);
  EXPECT_EQ(tap->connId, "m-1");
  // The comparison is on the exact text, so key order counts and a "udp" key would fail it.
  EXPECT_EQ(client.ctl.line(),
            R"({"type":"newConn","tunnel":"web","connId":"m-1","target":"10.0.0.5:22"})");
  Conn data(server.dataPort());
  // The payload is sent before the test connects to the tap, so it must be held until then.
  data.write("m-1\nhello");
  Conn test(tap->port);
  EXPECT_EQ(test.read(5), "hello");
  test.write("there");
  EXPECT_EQ(data.read(5), "there");
}

TEST(TestServer, ServerTunnelsReloadKickAndDrop) {
  TestServer server({"--tunnels", R"([{"name":"s1","type":"tcp","localAddr":"a:1"}])",
                     "--web-entry", "http://web.example"});
  ASSERT_TRUE(server.ok());
  FakeClient client(server);
  // The tunnel comes from the server's own list and has its port although the client registered
  // nothing.
  int s1 = server.publicPort("s1");
  EXPECT_GT(s1, 0);
  EXPECT_EQ(client.authResp["tunnels"].as_array()[0].as_object().at("remotePort"), s1);
  EXPECT_EQ(client.authResp["webEntries"].as_array()[0], "http://web.example");

  ASSERT_TRUE(server.reload(R"([{"name":"s2","type":"udp","localAddr":"a:1"}])"));
  auto reload = parse(client.ctl.line());
  EXPECT_EQ(text(reload, "type"), "reload");
  int s2 = server.publicPort("s2");
  EXPECT_EQ(reload["tunnels"].as_array()[0].as_object().at("remotePort"), s2);
  // The new list replaces the old one, and -1 is the answer for a tunnel without a public port.
  EXPECT_EQ(server.publicPort("s1"), -1);

  ASSERT_TRUE(server.kick("维护"));
  EXPECT_EQ(client.ctl.line(), R"({"type":"kick","error":"维护"})");
  // The kick is a message that the client can still read; the connection is ended separately here.
  ASSERT_TRUE(server.dropControl());
  EXPECT_TRUE(client.ctl.ended());
  EXPECT_TRUE(server.waitClosed());
  FakeClient again(server);
  // The count runs over the server's lifetime: the dropped connection is included, so the second
  // client makes it 2.
  EXPECT_TRUE(server.waitConnections(2));
}

}  // namespace
}  // namespace kestrune::test
