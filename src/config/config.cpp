#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>

#include "common/strfmt.h"
#include "config/config_check.h"
#include "json/json_bind.h"
#include "json/json_sink.h"
#include "net/hostport.h"
#include "net/proxy_url.h"

namespace kestrune {
namespace {

constexpr int64_t kDefaultControlPort = 7000;
constexpr int64_t kDefaultDataPort = 7001;
constexpr int64_t kDefaultLocalWebPort = 7600;
constexpr const char* kDefaultLocalWebBind = "127.0.0.1";
constexpr const char* kDefaultLogDir = "logs";

std::string sysError(const char* op, const std::string& path, int err) {
  return Format("%s %s: %s", op, path, std::strerror(err));
}

// Writes all of data to a fresh or truncated file, then forces it to disk:
// the rename that follows must never replace a good file with one whose
// contents are still only in the page cache.
Error writeFileSynced(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("open", path, errno);
  Error err;
  while (!data.empty() && !err) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = sysError("write", path, errno);
    if (n > 0) data.remove_prefix(static_cast<size_t>(n));
  }
  if (!err && ::fsync(fd) != 0) err = sysError("sync", path, errno);
  if (::close(fd) != 0 && !err) err = sysError("close", path, errno);
  return err;
}

// Reads the whole file. On failure errnoOut names the error and op the
// system call that failed; errnoOut is 0 on success.
std::string readFile(const std::string& path, int& errnoOut, const char*& op) {
  errnoOut = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    errnoOut = errno, op = "open";
    return {};
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) errnoOut = errno, op = "read";
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// A field of the connection record, bound on the whole record.
template <class M>
constexpr Field<Config, M> Conn(std::string_view key, M ServerConnection::*m,
                                Omit o = Omit::Never) {
  return Field<Config, M>(key, m, o);
}

constexpr std::tuple kFields{
    Conn("serverAddr", &Config::ServerAddr),
    Conn("accessCode", &Config::AccessCode),
    Conn("controlPort", &Config::ControlPort),
    Conn("dataPort", &Config::DataPort),
    Conn("token", &Config::Token),
    Conn("clientName", &Config::ClientName),
    Conn("serverProxy", &Config::ServerProxy, Omit::Empty),
    Conn("serverTLS", &Config::ServerTLS, Omit::Empty),
    Conn("serverTLSName", &Config::ServerTLSName, Omit::Empty),
    Conn("serverTLSCA", &Config::ServerTLSCA, Omit::Empty),
    Conn("serverTLSPin", &Config::ServerTLSPin, Omit::Empty),
    Conn("serverTLSCert", &Config::ServerTLSCert, Omit::Empty),
    Conn("serverTLSKey", &Config::ServerTLSKey, Omit::Empty),
    Conn("serverTLSDataPort", &Config::ServerTLSDataPort, Omit::Empty),
    Field("localWebBind", &Config::LocalWebBind),
    Field("localWebPort", &Config::LocalWebPort),
    Field("uiTheme", &Config::UITheme, Omit::Empty),
    // A list that was null in the file goes back as null, but only while it
    // is still empty: once tunnels were added they must be written out.
    NullableList("tunnels", &Config::Tunnels, &Config::TunnelsNull),
    Field("logDir", &Config::LogDir),
};

// Fills the values a hand-edited file left empty; blanks and out-of-range
// numbers are kept so that the parts using them can report them.
void repair(Config& c) {
  if (c.ControlPort == 0) c.ControlPort = kDefaultControlPort;
  if (c.DataPort == 0) c.DataPort = kDefaultDataPort;
  if (c.LocalWebPort == 0) c.LocalWebPort = kDefaultLocalWebPort;
  if (c.ClientName.empty()) c.ClientName = HostNameOrDefault();
  if (c.LocalWebBind.empty()) c.LocalWebBind = kDefaultLocalWebBind;
  if (c.LogDir.empty()) c.LogDir = kDefaultLogDir;
  c.UITheme = AsciiLower(TrimBlanks(c.UITheme)) == "dark" ? "dark" : "light";
  for (auto& t : c.Tunnels) t.Type = NormalizeType(t.Type);
}

}  // namespace

std::string HostNameOrDefault() {
  std::string name = HostName();
  return name.empty() ? "my-pc" : name;
}

Config defaultConfig() {
  Config c;
  c.ClientName = HostNameOrDefault();
  return c;
}

std::string ConfigDocument(const Config& c) {
  JsonWriter w(true);
  WriteFields(w, c, kFields);
  return w.take();
}

Error Config::Save() const {
  std::string tmp = path + ".tmp";
  if (Error e = writeFileSynced(tmp, ConfigDocument(*this))) return e;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Format("rename %s %s: %s", tmp, path, std::strerror(errno));
  }
  return std::nullopt;
}

Error Config::Ready() const {
  if (TrimBlanks(ServerAddr).empty()) return "还没填服务端地址（服务器公网 IP 或域名）";
  if (!TrimBlanks(AccessCode).empty() || !TrimBlanks(Token).empty()) return std::nullopt;
  return "还没填接入码（在服务端控制台「接入码」页面生成，形如 Q4WR-7T5H）";
}

std::string Config::Credential() const {
  std::string code = TrimBlanks(AccessCode);
  return code.empty() ? TrimBlanks(Token) : code;
}

namespace {

// The record in the file at path; readErr is the errno of a failed read, 0
// when the file was read.
LoadResult readRecord(const std::string& path, int& readErr) {
  auto cfg = std::make_shared<Config>(defaultConfig());
  cfg->path = path;
  const char* op = "";
  std::string text = readFile(path, readErr, op);
  if (readErr != 0) return {nullptr, false, sysError(op, path, readErr)};

  std::vector<JsonUnknownKey> unknown;
  if (auto f = DecodeJsonText(text, MakeRecordSink(*cfg, kFields, "config.Config"), JsonText::Whole,
                              &unknown)) {
    return {
        nullptr, false,
        Format("配置文件损坏 %s: %w（可删除该文件重新生成）", path, DecodeFailureText(text, *f))};
  }
  repair(*cfg);
  std::vector<std::string> warnings = UnknownKeyWarnings(std::move(unknown));
  // Kept as written: every dial to the server then fails with this reason,
  // and the console shows it until the value is corrected.
  if (auto proxy = ParseProxyURL(cfg->ServerProxy); !proxy) {
    warnings.push_back(Format("配置文件中的 serverProxy 无法使用：%s", proxy.error()));
  }
  if (Error tls = CheckTlsSettings(*cfg)) warnings.push_back(*tls);
  return {cfg, false, std::nullopt, std::move(warnings)};
}

}  // namespace

LoadResult LoadConfig(const std::string& path) {
  int readErr = 0;
  LoadResult r = readRecord(path, readErr);
  if (readErr != ENOENT) return r;
  auto cfg = std::make_shared<Config>(defaultConfig());
  cfg->path = path;
  if (Error e = cfg->Save()) return {nullptr, true, e};
  return {cfg, true, std::nullopt};
}

LoadResult ReadConfig(const std::string& path) {
  int readErr = 0;
  return readRecord(path, readErr);
}

ServerDial DialToServer(const Config& c, int64_t port) {
  const std::string addr = TrimBlanks(c.ServerAddr);
  ServerDial d{JoinHostPort(addr, port), TrimBlanks(c.ServerProxy), std::nullopt};
  if (!c.ServerTLS) return d;
  TlsOptions o;
  o.name = TrimBlanks(c.ServerTLSName);
  if (o.name.empty()) o.name = addr;
  o.caFile = TrimBlanks(c.ServerTLSCA);
  o.pins = TrimBlanks(c.ServerTLSPin);
  o.certFile = TrimBlanks(c.ServerTLSCert);
  o.keyFile = TrimBlanks(c.ServerTLSKey);
  d.tls = std::move(o);
  return d;
}

ServerDial DialToData(const Config& c, int64_t announcedPort) {
  const bool own = c.ServerTLS && c.ServerTLSDataPort > 0 && c.ServerTLSDataPort <= 65535;
  return DialToServer(c, own ? c.ServerTLSDataPort : announcedPort);
}

Error CheckTlsSettings(const ServerConnection& c) {
  if (auto pins = ParsePins(c.ServerTLSPin); !pins) return pins.error();
  if (c.ServerTLSDataPort < 0 || c.ServerTLSDataPort > 65535) {
    return Format("serverTLSDataPort 无效：%d（应为 0 到 65535，0 表示使用服务端通告的数据端口）",
                  c.ServerTLSDataPort);
  }
  return std::nullopt;
}

void Overrides::ApplyTo(Config& c) const {
  for (auto [value, field] :
       {std::pair{&serverAddr, &c.ServerAddr}, std::pair{&token, &c.Token},
        std::pair{&clientName, &c.ClientName}, std::pair{&serverProxy, &c.ServerProxy}}) {
    if (std::string v = TrimBlanks(*value); !v.empty()) *field = std::move(v);
  }
  if (tls) c.ServerTLS = true;
}

}  // namespace kestrune
