#include "app/check.h"

#include <sys/stat.h>

#include <cerrno>

#include "app/paths.h"
#include "client/tunnel_check.h"
#include "common/strfmt.h"

namespace kestrune {

// A missing file fails the check although a start would write the template
// there: there is nothing to check, and a mistyped path must not pass.
CheckOutcome CheckConfiguration(const Options& opts) {
  const std::string dataDir = SettleDataDir(opts.dir);
  const std::string path = opts.config.empty() ? JoinPath(dataDir, "config.json") : opts.config;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return {"", Format("错误: 配置文件不存在：%s\n", path), 1};
  }
  LoadResult loaded = ReadConfig(path);
  if (loaded.err) return {"", Format("错误: 加载配置失败: %v\n", loaded.err), 1};

  Config& cfg = *loaded.cfg;
  CheckOutcome c;
  for (const std::string& w : loaded.warnings) c.out += Format("[WARN ] %s\n", w);
  for (const std::string& w : UnusableTunnelWarnings(cfg.Tunnels)) {
    c.out += Format("[WARN ] %s\n", w);
  }
  OverridesOf(opts).ApplyTo(cfg);
  if (Error missing = cfg.Ready()) c.out += Format("[ERROR] 配置不完整：%s\n", *missing);
  // The client would start, but no session could: the files are read as a
  // session reads them.
  if (auto tls = DialToServer(cfg, cfg.ControlPort).tls; tls && !CheckTlsSettings(cfg)) {
    if (auto made = TlsClient::Make(*tls); !made) {
      c.out += Format("[ERROR] TLS 设置无法使用：%s\n", made.error());
    }
  }
  if (c.out.empty()) c.out = Format("配置文件检查通过：%s\n", path);
  return c;
}

}  // namespace kestrune
