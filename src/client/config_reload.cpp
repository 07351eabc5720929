#include <sys/stat.h>

#include <mutex>
#include <shared_mutex>
#include <tuple>

#include "client/client.h"
#include "common/blocking.h"

namespace kestrune {

namespace {

// The file's modification time and size; -1 for both when it is missing.
std::pair<int64_t, int64_t> stampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {-1, -1};
  return {static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          static_cast<int64_t>(st.st_size)};
}

}  // namespace

void Client::WatchConfigFile(std::function<void(Config&)> overrides) {
  auto w = std::make_shared<FileWatch>();
  w->overrides = std::move(overrides);
  std::tie(w->mtimeNs, w->size) = stampOf(cfg->Path());
  watch = std::move(w);
}

// Takes the connection settings and the tunnels of a changed file as a fresh
// start would, under the edit lock and then the client's lock. The stat and
// the read wait for the disk, so they run on the blocking-work thread.
boost::asio::awaitable<void> Client::reloadIfChanged() {
  if (!watch) co_return;
  auto reread = [this] {
    auto stamp = stampOf(cfg->Path());
    if (stamp.first < 0 || stamp == std::make_pair(watch->mtimeNs, watch->size)) return;
    std::tie(watch->mtimeNs, watch->size) = stamp;
    LoadResult fresh = LoadConfig(cfg->Path());
    if (fresh.err) {
      log->Warn("重新读取配置文件失败：%v", fresh.err);
      return;
    }
    Config& f = *fresh.cfg;
    watch->overrides(f);
    {
      std::lock_guard edit(cfg->editMu);
      {
        std::unique_lock lk(mu);
        cfg->ServerAddr = f.ServerAddr;
        cfg->AccessCode = f.AccessCode;
        cfg->ControlPort = f.ControlPort;
        cfg->DataPort = f.DataPort;
        cfg->Token = f.Token;
        cfg->ClientName = f.ClientName;
        cfg->ServerProxy = f.ServerProxy;
        cfg->Tunnels = f.Tunnels;
        cfg->TunnelsNull = f.TunnelsNull;
      }
      rebuildTunnels();
    }
    log->Info("已重新读取配置文件 %s", cfg->Path());
    for (const std::string& w : fresh.warnings) log->Warn("%s", w);
    warnUnusableTunnels();
  };
  // A named callable: GCC 12 mishandles lambda temporaries inside co_await.
  co_await RunBlocking(std::move(reread));
}

}  // namespace kestrune
