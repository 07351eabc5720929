/*
 * Builds the texts for a failed set-up, the server's answer and the log line, from the tunnel's
 * details and the error; sending and logging them is left to the caller.
 */
#include "forward/setup_failure.h"

#include "common/strfmt.h"
#include "forward/console_shield.h"
#include "forward/forward_target.h"

namespace kestrune {

SetupFailure NoTunnel(const std::string& name) {
  return {"本地没有名为 " + name + " 的隧道", ""};
}

SetupFailure LocalDialFailed(const ForwardTarget& t, const std::string& target,
                             const std::string& err) {
  return {"无法连接内网目标 " + target + "：" + err,
          Format("隧道 %s：无法连接内网目标 %s（%v）", t.name, target, err)};
}

// Logged at most once a minute per tunnel (`logIt`); answered every time.
SetupFailure RefusedAsConsole(const ForwardTarget& t, const std::string& target, bool logIt) {
  // The third field makes this a WARN; the other failures here leave it out, so it stays false and
  // their lines count as ERROR.
  SetupFailure f{kConsoleRefusal, "", true};
  if (logIt) f.line = Format("隧道 %s：%s %s", t.name, kConsoleRefusal, target);
  return f;
}

SetupFailure UDPTargetInvalid(const std::string& err) {
  return {"内网目标地址不合法：" + err, ""};
}

SetupFailure UDPTargetFailed(const ForwardTarget& t, const std::string& err) {
  return {"无法连接内网 UDP 目标 " + t.localAddr + "：" + err,
          Format("隧道 %s：无法连接内网 UDP 目标 %s（%v）", t.name, t.localAddr, err)};
}

SetupFailure DataChannelFailed(const ForwardTarget& t, const std::string& err, bool udp) {
  // Only the log line depends on `udp`: the non-UDP form also names t.dataAddr, while the server
  // gets the same report either way.
  std::string line = udp ? Format("隧道 %s：UDP 数据通道建立失败（%v）", t.name, err)
                         : Format("隧道 %s：无法建立数据通道 %s（%v）", t.name, t.dataAddr, err);
  return {"无法建立数据通道：" + err, std::move(line)};
}

}  // namespace kestrune
