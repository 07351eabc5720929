/*
 * Composes the start-up texts as strings ending in a line feed; banner alone prints, while the
 * readiness report goes back to its caller for output.
 */
#include "app/banner.h"

#include "client/client.h"
#include "common/stdio.h"
#include "common/strfmt.h"

namespace kestrune {
namespace {

// Backslashes are doubled for the literal, so the rows line up on the terminal and not here; the
// last row's line feed puts the version on a line of its own.
const char kArt[] =
    "  _  _______ ____ _____ ____  _   _ _   _ _____\n"
    " | |/ / ____/ ___|_   _|  _ \\| | | | \\ | | ____|\n"
    " | ' /|  _| \\___ \\ | | | |_) | | | |  \\| |  _|\n"
    " | . \\| |___ ___) || | |  _ <| |_| | |\\  | |___\n"
    " |_|\\_\\_____|____/ |_| |_| \\_\\\\___/|_| \\_|_____|\n";

}  // namespace

std::string BannerText(const std::string& version, const std::string& dataDir,
                       const std::string& configPath, bool firstRun) {
  std::string out = "\n";
  out += kArt;
  out += Format("  内网穿透客户端 v%s   %s/%s\n", version, kOS, kArch);
  out += Format("  数据目录：%s\n", dataDir);
  out += Format("  配置文件：%s\n", configPath);
  if (firstRun) out += "  （首次启动，已生成配置文件模板）\n";
  return out;
}

void banner(const std::string& version, const std::string& dataDir, const std::string& configPath,
            bool firstRun) {
  WriteStdout(BannerText(version, dataDir, configPath, firstRun));
}

std::string ReadinessReport(const Readiness& r, bool noWeb, const std::string& configPath) {
  // The ready case returns early, so reason, noWeb and configPath affect only the other report.
  // With an empty proxy and tls false, it is the server line and a blank one.
  if (r.ready) {
    std::string out =
        Format(" 服务端：%s:%d    本机名称：%s\n", r.serverAddr, r.controlPort, r.clientName);
    if (!r.proxy.empty()) out += Format(" 代理：%s\n", r.proxy);
    if (r.tls) out += " 加密：TLS（连接时验证服务端证书）\n";
    return out + "\n";
  }
  std::string out = "\n";
  out += "⚠  还不能开始穿透：" + r.reason + "\n";
  if (noWeb) {
    out += Format("   请编辑 %s 填好后再启动。\n", configPath);
  } else {
    out += "   请在配置界面里填入【服务器地址】和【接入码】。\n";
  }
  out += "   （程序会保持运行，配置改好后会自动连接）\n";
  out += "\n";
  return out;
}

}  // namespace kestrune
