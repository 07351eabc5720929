#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "client/client.h"
#include "client/tunnel_check.h"
#include "common/blocking.h"
#include "common/strfmt.h"
#include "net/hostport.h"

namespace kestrune {

// Whether the table currently holds `name` as a tunnel the server defined;
// those are edited on the server's side only.
bool Client::definedByServer(const std::string& name) {
  std::shared_ptr<LocalTunnel> t = findTunnel(name);
  if (!t) return false;
  std::lock_guard lk(t->mu);
  return t->Source == "server";
}

namespace {

Error checkNameAndTarget(const TunnelDef& def) {
  if (TrimBlanks(def.Name).empty()) return "隧道名不能为空";
  std::string local = TrimBlanks(def.LocalAddr);
  if (local.empty()) return "内网目标地址不能为空";
  std::string host, port;
  if (!SplitHostPort(local, host, port)) {
    return "内网目标地址格式不正确，应为 地址:端口，例如 127.0.0.1:8080";
  }
  return std::nullopt;
}

Error checkRemotePort(const TunnelDef& def) {
  // Read as unsigned so that negative ports are refused along with large ones.
  if (static_cast<uint64_t>(def.RemotePort) > 65535) {
    return "公网端口要填 1-65535，或者留空交给服务端自动分配";
  }
  return std::nullopt;
}

}  // namespace

Error CheckLocalTunnel(const TunnelDef& def) {
  if (Error e = checkNameAndTarget(def)) return e;
  return checkRemotePort(def);
}

std::vector<std::string> UnusableTunnelWarnings(const std::vector<TunnelDef>& list) {
  std::vector<std::string> out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (Error e = CheckLocalTunnel(list[i])) {
      out.push_back(Format("配置文件中的隧道 tunnels[%d]（%s）有误：%v", static_cast<int64_t>(i),
                           list[i].Name, e));
    }
  }
  return out;
}

Error Client::validate(const TunnelDef& def) {
  if (Error e = checkNameAndTarget(def)) return e;
  if (!NeedPort(def.Type)) return "本地穿透目前支持 TCP / UDP";
  if (Error e = checkRemotePort(def)) return e;
  if (definedByServer(TrimBlanks(def.Name))) {
    return Format("隧道 %s 由服务端控制台定义，请到服务端的 Web 控制台修改", def.Name);
  }
  return std::nullopt;
}

// Saves the changed list and brings the table in line with it. The caller
// holds the edit lock; the change stays in memory when the save fails.
Error Client::saveAndRebuild() {
  if (Error e = cfg->Save()) return Format("保存配置失败：%v", e);
  rebuildTunnels();
  return std::nullopt;
}

// The edit runs on the blocking-work thread, since its save waits for the
// disk. Registration goes out after the edit lock is released: it writes on
// the control connection, and no lock may be held across a suspension.
boost::asio::awaitable<Error> Client::AddOrUpdateTunnel(TunnelDef def) {
  auto change = [&]() -> Error {
    std::lock_guard edit(cfg->editMu);
    def.Type = NormalizeType(TrimBlanks(def.Type));
    if (Error e = validate(def)) return e;
    {
      std::unique_lock lk(mu);
      auto& list = cfg->Tunnels;
      auto it = std::find_if(list.begin(), list.end(),
                             [&](const TunnelDef& t) { return t.Name == def.Name; });
      if (it != list.end()) {
        *it = def;
      } else {
        list.push_back(def);
      }
      cfg->TunnelsNull = false;
    }
    if (Error e = saveAndRebuild()) return e;
    log->Info("本地隧道已保存：%s", def.Name);
    return std::nullopt;
  };
  // A named callable: GCC 12 mishandles lambda temporaries inside co_await.
  if (Error err = co_await RunBlocking(std::move(change))) co_return err;
  co_await registerTunnels();
  co_return std::nullopt;
}

boost::asio::awaitable<Error> Client::RemoveTunnel(std::string name) {
  auto change = [&]() -> Error {
    std::lock_guard edit(cfg->editMu);
    if (definedByServer(name)) {
      return Format("隧道 %s 由服务端控制台定义，请到服务端的 Web 控制台删除", name);
    }
    {
      std::unique_lock lk(mu);
      auto& list = cfg->Tunnels;
      size_t removed = std::erase_if(list, [&](const TunnelDef& t) { return t.Name == name; });
      if (removed == 0) return "本地没有这条隧道";
      cfg->TunnelsNull = false;
    }
    if (Error e = saveAndRebuild()) return e;
    log->Warn("本地隧道已删除：%s", name);
    return std::nullopt;
  };
  // A named callable: GCC 12 mishandles lambda temporaries inside co_await.
  if (Error err = co_await RunBlocking(std::move(change))) co_return err;
  co_await registerTunnels();
  co_return std::nullopt;
}

}  // namespace kestrune
