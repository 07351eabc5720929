/*
 * Parses the command line against one table that drives lookup, storage and the help text alike,
 * so a new option needs a field in Options and a row here. Each argument is split into a name and
 * an optional value, looked up, and stored through the row's member pointer. The first fault ends
 * the parse with a complaint; the rule on combined options is applied after the loop.
 */
#include "app/options.h"

#include <string_view>

#include "common/strfmt.h"
#include "net/proxy_url.h"

namespace kestrune {
namespace {

// A row sets exactly one of text and flag. The parser takes a null flag to mean a text option and
// then writes through text without testing it.
struct OptionSpec {
  const char* name;
  std::string Options::*text;  // set for text options
  bool Options::*flag;         // set for switches
  const char* help;
  // Why a text option's value cannot be used; null when any value can.
  Error (*check)(std::string_view) = nullptr;
};

// A proxy that does not parse would fail every dial of the run; the reason
// leaves the value out, since it may hold a password.
Error checkProxy(std::string_view v) {
  auto p = ParseProxyURL(v);
  if (p) return std::nullopt;
  return p.error();
}

// In registration order; the option list is shown in this order too.
const OptionSpec kOptions[] = {
    {"dir", &Options::dir, nullptr, "数据目录（默认：程序所在目录）"},
    {"config", &Options::config, nullptr, "配置文件路径（默认：<数据目录>/config.json）"},
    {"no-web", nullptr, &Options::noWeb, "不启动本地管理界面（适合无桌面环境）"},
    {"open", nullptr, &Options::open, "启动后用浏览器自动打开本地配置界面"},
    {"server", &Options::server, nullptr, "服务端地址（覆盖配置文件，不写回文件）"},
    {"token", &Options::token, nullptr, "接入 Token（覆盖配置文件）"},
    {"name", &Options::name, nullptr, "本机名称（覆盖配置文件）"},
    {"proxy", &Options::proxy, nullptr,
     "经代理连接服务端：http://[用户名:密码@]主机:端口 或 "
     "socks5://[用户名:密码@]主机:端口（覆盖配置文件，不写回文件）",
     checkProxy},
    {"tls", nullptr, &Options::tls, "用 TLS 连接服务端（覆盖配置文件的 serverTLS，不写回文件）"},
    {"version", nullptr, &Options::version, "打印版本后退出"},
    {"check", nullptr, &Options::check,
     "检查配置文件后退出：逐条列出问题，能启动时退出码为 0，否则为 1；不创建任何文件"},
    {"status", nullptr, &Options::status,
     "显示正在运行的客户端的状态后退出（经本机配置界面查询）：在线时退出码为 0，"
     "运行但未在线为 3，没有客户端应答为 1；不创建任何文件"},
    {"json", nullptr, &Options::json, "与 -status 一起用：原样打印状态应答（JSON）"},
    {"q", nullptr, &Options::quiet, "与 -status 一起用：不打印，只给退出码"},
};

const OptionSpec* findOption(std::string_view name) {
  for (const auto& o : kOptions) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

// The spellings a switch accepts after "=".
bool parseSwitch(std::string_view v, bool& out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) {
      out = true;
      return true;
    }
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) {
      out = false;
      return true;
    }
  }
  return false;
}

ParsedOptions bad(std::string complaint) {
  ParsedOptions r;
  r.outcome = ParsedOptions::Outcome::Bad;
  r.complaint = std::move(complaint);
  return r;
}

}  // namespace

// Each value is stored as soon as it is read, so a repeated option keeps its last value.
ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  ParsedOptions r;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" ends the parse like a plain word. Neither is reported, and whatever follows is
    // left unread.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg == "--") break;
    std::string_view name = arg.substr(dashes);
    // Catches "---dir", which leaves "-dir" as the name, and "-=x", which leaves "=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return bad(Format("bad flag syntax: %s", arg));
    }
    std::string_view value;
    // Only the first "=" splits: "-token=a=b" gives the value "a=b", and "-dir=" gives an empty
    // value that still counts as given.
    size_t eq = name.find('=');
    bool hasValue = eq != std::string_view::npos;
    if (hasValue) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionSpec* spec = findOption(name);
    if (spec == nullptr) {
      // Help has no row in the table. It returns at once, so faults in later arguments are not
      // reported.
      if (name == "h" || name == "help") {
        r.outcome = ParsedOptions::Outcome::Help;
        return r;
      }
      return bad(Format("flag provided but not defined: -%s", name));
    }
    if (spec->flag != nullptr) {
      // A bare switch means true and never takes the next argument: "-tls false" turns TLS on,
      // then the parse stops at "false".
      bool on = true;
      if (hasValue && !parseSwitch(value, on)) {
        return bad(Format("invalid boolean value \"%s\" for -%s: parse error", value, name));
      }
      r.opts.*(spec->flag) = on;
      continue;
    }
    if (!hasValue) {
      if (i + 1 == args.size()) return bad(Format("flag needs an argument: -%s", name));
      // Taken as it stands, even with a leading dash: "-dir -open" sets dir to "-open", and the
      // step of i keeps it from being read as an option.
      value = args[++i];
    }
    if (spec->check != nullptr) {
      if (Error e = spec->check(value)) return bad(Format("invalid value for -%s: %s", name, *e));
    }
    r.opts.*(spec->text) = std::string(value);
  }
  // Tested after the loop so that order does not matter: "-json -status" passes just like "-status
  // -json".
  if ((r.opts.json || r.opts.quiet) && !r.opts.status) {
    return bad("-json and -q go with -status");
  }
  return r;
}

Overrides OverridesOf(const Options& opts) {
  // The values go by position, so this order has to match Overrides. An option that was not given
  // passes as empty text or false.
  return Overrides{opts.server, opts.token, opts.name, opts.proxy, opts.tls};
}

std::string OptionList() {
  std::string out = "Usage of kestrune-client:\n";
  for (const auto& o : kOptions) {
    out += Format("  -%s%s\n    \t%s\n", o.name, o.text ? " string" : "", o.help);
  }
  return out;
}

}  // namespace kestrune
