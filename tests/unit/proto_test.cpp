#include <gtest/gtest.h>

#include <cstring>

#include "proto/control_reader.h"
#include "proto/message.h"

namespace kestrune {
namespace {

TEST(MessageEncode, OnlyTheFieldsATypeUses) {
  Message auth;
  auth.Type = "auth";
  auth.Token = "Q4WR-7T5H";
  auth.ClientName = "pc";
  auth.OS = "linux";
  auth.Arch = "amd64";
  auth.Version = "1.0.0";
  Message unnamed = auth;
  unnamed.ClientName.clear();

  Message heartbeat;
  heartbeat.Type = "heartbeat";
  heartbeat.TS = 1700000000;
  Message withStats = heartbeat;
  withStats.Stats = {{"web", 1, 2}};

  Message connResult;
  connResult.Type = "connResult";
  connResult.ConnID = "c1";
  connResult.Error = "拨号失败";

  Message reg;
  reg.Type = "register";
  reg.Tunnels = {{.Name = "ssh", .Type = "tcp", .LocalAddr = "127.0.0.1:22", .RemotePort = 6000}};

  struct Case {
    const Message& m;
    std::string want;
  } cases[] = {
      {auth, R"({"type":"auth","token":"Q4WR-7T5H","clientName":"pc","os":"linux","arch":"amd64",)"
             R"("version":"1.0.0"})"},
      {unnamed,
       R"({"type":"auth","token":"Q4WR-7T5H","os":"linux","arch":"amd64","version":"1.0.0"})"},
      {heartbeat, R"({"type":"heartbeat","ts":1700000000})"},
      {withStats,
       R"({"type":"heartbeat","ts":1700000000,"stats":[{"name":"web","inBytes":1,"outBytes":2}]})"},
      {connResult, R"({"type":"connResult","error":"拨号失败","connId":"c1"})"},
      {reg,
       R"({"type":"register","tunnels":[{"name":"ssh","type":"tcp","localAddr":"127.0.0.1:22",)"
       R"("remotePort":6000}]})"},
      {Message{}, R"({"type":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeLine(c.m), c.want + "\n");
}

// Feeds chunks to a reader the way a socket would and collects the messages;
// stops at the first failure and reports it in err.
std::vector<Message> decode(const std::vector<std::string>& chunks, std::string& err) {
  ControlReader r;
  std::vector<Message> out;
  err.clear();
  auto drain = [&] {
    for (;;) {
      Message m;
      Result<bool> got = r.next(m);
      if (!got) {
        err = got.error();
        return false;
      }
      if (!*got) return true;
      out.push_back(std::move(m));
    }
  };
  for (const auto& chunk : chunks) {
    size_t done = 0;
    while (done < chunk.size()) {
      if (!drain()) return out;
      std::span<char> space = r.space();
      size_t n = std::min(space.size(), chunk.size() - done);
      std::memcpy(space.data(), chunk.data() + done, n);
      r.commit(n);
      done += n;
    }
  }
  if (drain()) err = r.endOfStream();
  return out;
}

const std::string kTwo =
    R"({"type":"newConn","tunnel":"web","connId":"c<1>","udp":false,"target":"10.0.0.2:80"})"
    "\n"
    R"( {"TYPE":"registerResp","results":[{"name":"web","ok":true,"remotePort":6001},{"name":"x"}]})"
    "\r\n";

void expectTwo(const std::vector<Message>& got, const std::string& err) {
  ASSERT_EQ(got.size(), 2u) << err;
  EXPECT_EQ(got[0].Type, "newConn");
  EXPECT_EQ(got[0].Tunnel, "web");
  EXPECT_EQ(got[0].ConnID, "c<1>");
  EXPECT_EQ(got[0].Target, "10.0.0.2:80");
  EXPECT_EQ(got[1].Type, "registerResp");
  ASSERT_EQ(got[1].Results.size(), 2u);
  EXPECT_TRUE(got[1].Results[0].OK);
  EXPECT_EQ(got[1].Results[0].RemotePort, 6001);
  EXPECT_FALSE(got[1].Results[1].OK);
  EXPECT_EQ(got[1].Results[1].RemotePort, 0);
  EXPECT_EQ(err, "EOF");
}

TEST(ControlReader, TwoMessagesInOneChunk) {
  std::string err;
  expectTwo(decode({kTwo}, err), err);
}

TEST(ControlReader, SplitAtEveryByte) {
  for (size_t cut = 1; cut < kTwo.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::string err;
    expectTwo(decode({kTwo.substr(0, cut), kTwo.substr(cut)}, err), err);
  }
  std::vector<std::string> bytes;
  for (char c : kTwo) bytes.emplace_back(1, c);
  std::string err;
  expectTwo(decode(bytes, err), err);
}

TEST(ControlReader, MessageLargerThanTheBuffer) {
  Message big;
  big.Type = "reload";
  for (int i = 0; i < 500; ++i) {
    big.Tunnels.push_back({.Name = std::to_string(i), .Type = "tcp", .LocalAddr = "h:1"});
  }
  std::string line = EncodeLine(big);
  ASSERT_GT(line.size(), ControlReader::kBufferSize);
  std::string err;
  auto got = decode({line + line}, err);
  ASSERT_EQ(got.size(), 2u) << err;
  EXPECT_EQ(got[1].Tunnels, big.Tunnels);
}

TEST(ControlReader, FreshMessageEachTime) {
  std::string err;
  auto got = decode({R"({"type":"kick","error":"bye"}{"type":"kick"})"}, err);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Error, "");
}

TEST(ControlReader, TopLevelValues) {
  struct Case {
    const char* stream;
    size_t messages;
    bool fails;
  } cases[] = {
      {"null\n", 1, false},
      {"5\n", 0, true},
      {"[]", 0, true},
      {R"("auth")", 0, true},
      {R"({"type":"a"} [1])", 1, true},
      {R"({"type":7})", 0, true},
      {R"({"ok":"yes"})", 0, true},
      {R"({"tunnels":{}})", 0, true},
      {"{]", 0, true},
  };
  for (const auto& c : cases) {
    std::string err;
    auto got = decode({c.stream}, err);
    EXPECT_EQ(got.size(), c.messages) << c.stream;
    EXPECT_EQ(err != "EOF", c.fails) << c.stream << ": " << err;
  }
  std::string err;
  auto got = decode({"null"}, err);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Type, "");
}

TEST(ControlReader, EndOfStream) {
  struct Case {
    const char* stream;
    const char* err;
  } cases[] = {
      {"", "EOF"},
      {" \n\n", "EOF"},
      {"{\"type\":\"a\"}\n", "EOF"},
      {"{\"type\":\"a\"}\n{\"ty", "unexpected EOF"},
      {"{", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    std::string err;
    decode({c.stream}, err);
    EXPECT_EQ(err, c.err) << c.stream;
  }
}

TEST(MessageRoundTrip, MarkupTravelsEscaped) {
  Message m;
  m.Type = "kick";
  m.Error = "<b>x & y</b>";
  std::string line = EncodeLine(m);
  EXPECT_NE(line.find(R"(\u003cb\u003ex \u0026 y\u003c/b\u003e)"), std::string::npos) << line;
  std::string err;
  auto got = decode({line}, err);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Error, m.Error);
}

}  // namespace
}  // namespace kestrune
