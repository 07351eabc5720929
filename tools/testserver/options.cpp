/*
 * Turns the command line into an Options value. ParseOptions splits each argument into a name and
 * a value, looks the name up in a table of setters, and lets the setter convert, check and store
 * the value. The first failure ends the parse and its text becomes the result; nullopt means
 * success. Tunnel lists take a longer way, through an optional file read and then ParseTunnelList,
 * which decodes the JSON element by element. A new option needs an entry in the table and a line
 * in the usage text.
 */
#include "options.h"

#include <boost/json.hpp>
#include <charconv>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "json/json_bind.h"

namespace kestrune::testserver {
namespace {

// Accepts a whole decimal number from 0 to 65535 and leaves out untouched otherwise. from_chars
// skips no blanks and takes no plus sign. "7000" passes; "80x" stops before the x, so end falls
// short of the text's end; "70000" parses but fails the range test.
bool parsePort(const std::string& text, int& out) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  if (v > 65535 || v < 0) return false;
  out = v;
  return true;
}

// An argument starting with @ names a file: @t.json reads t.json, while [] is parsed as it stands.
Error readTunnels(const std::string& arg, std::vector<TunnelDef>& out) {
  std::string text = arg;
  if (!arg.empty() && arg[0] == '@') {
    std::ifstream in(arg.substr(1), std::ios::binary);
    if (!in) return "cannot read " + arg.substr(1);
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  return ParseTunnelList(text, out);
}

}  // namespace

// Fills a local list first, so out keeps its old tunnels when an element fails to decode. An empty
// array is valid and empties out.
Error ParseTunnelList(const std::string& json, std::vector<TunnelDef>& out) {
  boost::json::value v;
  if (Error e = ParseJson(json, v)) return "tunnel list: " + *e;
  if (!v.is_array()) return std::string("tunnel list: not a JSON array");
  std::vector<TunnelDef> list;
  for (const auto& el : v.as_array()) {
    TunnelDef t;
    // DecodeJson is given text, so each parsed element is written back to JSON for it.
    if (Error e = DecodeJson(boost::json::serialize(el), t)) return "tunnel list: " + *e;
    list.push_back(std::move(t));
  }
  out = std::move(list);
  return std::nullopt;
}

namespace {

using Setter = std::function<Error(Options&, const std::string&)>;

// The lambda holds a copy of the member pointer, not of an Options object, so one setter in the
// shared table can serve whichever Options is passed in.
Setter portField(int Options::*field) {
  return [=](Options& o, const std::string& v) -> Error {
    if (!parsePort(v, o.*field)) return "bad port: " + v;
    return std::nullopt;
  };
}

Setter textField(std::string Options::*field) {
  return [=](Options& o, const std::string& v) -> Error {
    o.*field = v;
    return std::nullopt;
  };
}

// Appends, which is what makes --code and --web-entry repeatable; with textField a repeated option
// overwrites the earlier value.
Setter listField(std::vector<std::string> Options::*field) {
  return [=](Options& o, const std::string& v) -> Error {
    (o.*field).push_back(v);
    return std::nullopt;
  };
}

// Zero and negative times are refused along with trailing text: "250" gives 250 ms, while "0",
// "-5" and "10s" are errors.
Error setPairLimit(Options& o, const std::string& v) {
  int ms = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
  if (ec != std::errc() || end != v.data() + v.size() || ms <= 0) return "bad time: " + v;
  o.pairLimit = std::chrono::milliseconds(ms);
  return std::nullopt;
}

// Any word but the empty one passes, because a word other than normal and silent serves as a
// message type. A misspelt normal is therefore taken as a type and not reported.
Error setAuthReply(Options& o, const std::string& v) {
  if (v.empty()) return std::string("empty --auth-reply");
  o.authReply = v;
  return std::nullopt;
}

// Built on the first call and shared by later ones. The keys are the option names without the
// leading dashes.
const std::map<std::string, Setter>& setters() {
  static const std::map<std::string, Setter> table = {
      {"host", textField(&Options::host)},
      {"control-port", portField(&Options::controlPort)},
      {"data-port", portField(&Options::dataPort)},
      {"admin-port", portField(&Options::adminPort)},
      // Any integer, so that the client's own check of the port can be seen.
      {"announce-data-port",
       [](Options& o, const std::string& v) -> Error {
         auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), o.announcedDataPort);
         if (ec != std::errc() || end != v.data() + v.size()) return "bad port: " + v;
         return std::nullopt;
       }},
      {"code", listField(&Options::codes)},
      {"refuse-text", textField(&Options::refuseText)},
      {"auth-reply", setAuthReply},
      {"version", textField(&Options::version)},
      {"public-host", textField(&Options::publicHost)},
      {"web-entry", listField(&Options::webEntries)},
      {"tunnels", [](Options& o, const std::string& v) { return readTunnels(v, o.tunnels); }},
      {"pair-timeout-ms", setPairLimit},
      {"heartbeat-resp",
       [](Options& o, const std::string& v) -> Error {
         if (v != "on" && v != "off") return "bad --heartbeat-resp: " + v;
         o.answerHeartbeats = v == "on";
         return std::nullopt;
       }},
  };
  return table;
}

}  // namespace

// Values already stored stay in out when a later argument fails, so the caller should use out only
// on success.
Error ParseOptions(int argc, char** argv, Options& out) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Help does not stop the loop: a wrong argument after it still yields an error. It is
    // recognised only where an option name is due; in "--host -h" the -h is the host.
    if (arg == "--help" || arg == "-h" || arg == "-help") {
      out.help = true;
      continue;
    }
    if (arg.rfind("--", 0) != 0) return "unexpected argument: " + arg;
    std::string name = arg.substr(2), value;
    // Splits at the first = only, so --refuse-text=a=b gives the name refuse-text and the value
    // a=b. An empty value, as in --public-host=, is passed on to the setter.
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < argc) {
      // Takes the next argument whatever it looks like, even one starting with dashes, and moves i
      // past it.
      value = argv[++i];
    } else {
      return "missing value for --" + name;
    }
    auto it = setters().find(name);
    if (it == setters().end()) return "unknown option: --" + name;
    if (Error e = it->second(out, value)) return e;
  }
  return std::nullopt;
}

// The defaults quoted here are typed by hand and must be kept in step with the initialisers in
// Options. The raw string ends at the first closing parenthesis followed by a double quote, so
// that pair cannot appear in the text.
std::string UsageText() {
  return R"(kestrune-testserver: a stand-in tunnel server for tests and local trials.
It listens on loopback only unless --host says otherwise and logs what it does
on standard output. Once listening it prints one line:
  testserver ready control=PORT data=PORT admin=PORT

Options (--name value or --name=value):
  --host H               bind address of every listener (default 127.0.0.1)
  --control-port N       control port (default 7000; 0 picks a free port)
  --data-port N          data port (default 7001; 0 picks a free port)
  --admin-port N         admin port (default 0: a free port)
  --code C               accepted access code or token; repeatable;
                         with none given every credential is accepted
  --refuse-text T        error text of a refusal (default 接入码无效)
  --auth-reply M         normal | silent (never answer auth) | TYPE (answer
                         auth with a message of that type instead)
  --announce-data-port N dataPort sent in authResp, any integer (default: the
                         real one)
  --version V            version sent in authResp (default 1.0.0)
  --public-host H        publicHost sent in authResp (default 127.0.0.1;
                         empty leaves it out)
  --web-entry URL        web entry sent in authResp; repeatable
  --tunnels JSON|@FILE   the server's own tunnels for the client, a JSON array
  --pair-timeout-ms N    how long a public connection waits for its data
                         channel (default 10000)
  --heartbeat-resp on|off  answer each heartbeat with heartbeatResp (default
                         on; off plays a server that never answers them)
  --help                 this text

Public ports: every accepted tcp or udp tunnel (registered by the client or
given with --tunnels / reload) gets a listener on the bind address; port 0
picks a free one, reported in registerResp and by the admin command ports.
Each public TCP connection or UDP peer becomes a newConn; its data channel
must arrive on the data port within the pair timeout.

Admin interface: connect to the admin port, send one command per line; each
gets one answer line, "ok[ DATA]" or "err TEXT".
  wait TYPE MS         the next not yet waited-for message of that type the
                       client sent (earlier ones count), as its raw line
  count TYPE           how many messages of that type were received
  lines                every received line, as a JSON array of strings
  heartbeat            the raw line of the last heartbeat
  send TEXT            one line to the client (any text, a line feed added)
  sendhex HEX          these bytes to the client in one write, nothing added
  split PARTS MS JSON  the line in PARTS writes, MS milliseconds apart
  merge [JSON,...]     the array's elements as lines, all in one write
  reload [TUNNELS]     reload with this list; the server's tunnels change
  kick [REASON]        kick with this reason (none: no error key)
  newconn {FIELDS}     newConn with these fields (tunnel, connId, udp,
                       target); answers "ok PORT": connect there to talk to
                       the data channel raw (datagram frames for udp)
  ports                public ports as a JSON object {"name":port}
  datachans            the preambles of every data channel, a JSON array
  conns                number of control connections accepted so far
  waitconns N MS       wait until N control connections were accepted
  waitclosed MS        wait until the current control connection is closed
  drop                 close the current control connection
  stall | resume       stop / resume reading the current control connection
  authreply M          change the answer to auth (as --auth-reply)
  codes [C ...]        replace the accepted credentials (none: accept any)
  target T [ADDR]      newConn for public connections of tunnel T carries
                       this target (none: no target)
  help                 the command list
)";
}

}  // namespace kestrune::testserver
