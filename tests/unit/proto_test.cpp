#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kestrune
