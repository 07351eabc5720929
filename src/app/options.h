#pragma once

#include <string>
#include <vector>

#include "config/config.h"

namespace kestrune {

// The command line of the client.
struct Options {
  std::string dir;
  std::string config;
  bool noWeb = false;
  bool open = false;
  std::string server;
  std::string token;
  std::string name;
  std::string proxy;
  bool tls = false;
  bool version = false;
  bool check = false;
  bool status = false;
  bool json = false;   // with -status: the console's answer as it is
  bool quiet = false;  // with -status: only the exit status
};

struct ParsedOptions {
  enum class Outcome { Run, Help, Bad };
  Outcome outcome = Outcome::Run;
  Options opts;
  std::string complaint;  // why the command line was refused (Outcome::Bad)
};

// Parses the arguments after the program name in the single-dash style:
// "-dir v", "-dir=v", "--dir v"; switches alone or with =true/=false.
// Parsing stops at the first argument that is not an option, or after "--".
ParsedOptions ParseOptions(const std::vector<std::string>& args);

// The values of -server, -token, -name, -proxy and -tls, which replace the
// file's.
Overrides OverridesOf(const Options& opts);

// The option list with the help texts, as shown for -h and after a bad
// command line.
std::string OptionList();

}  // namespace kestrune
