#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"
#include "proto/tunnel_def.h"

namespace kestrune::testserver {

// How the server answers a client's auth: "normal" checks the credential and
// sends authResp; "silent" never answers; any other word is sent as the type
// of the answer instead of authResp.
struct Options {
  std::string host = "127.0.0.1";
  int controlPort = 7000;
  int dataPort = 7001;
  int adminPort = 0;
  std::vector<std::string> codes;  // accepted credentials; empty accepts any
  std::string refuseText = "接入码无效";
  std::string authReply = "normal";
  int announcedDataPort = -1;  // -1: the real data port
  std::string version = "1.0.0";
  std::string publicHost = "127.0.0.1";
  std::vector<std::string> webEntries;
  std::vector<TunnelDef> tunnels;  // the server's own tunnels for the client
  std::chrono::milliseconds pairLimit{10000};
  bool answerHeartbeats = true;
  bool help = false;
};

// Parses argv; "--name value" and "--name=value" are both accepted.
Error ParseOptions(int argc, char** argv, Options& out);
// Parses a JSON array of tunnel definitions.
Error ParseTunnelList(const std::string& json, std::vector<TunnelDef>& out);
std::string UsageText();

}  // namespace kestrune::testserver
