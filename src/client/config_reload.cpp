#include <sys/stat.h>

#include <mutex>
#include <shared_mutex>
#include <tuple>

#include "client/client.h"
#include "common/blocking.h"
#include "config/tunnel_diff.h"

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

void Client::KeepOverrides(Overrides o) {
  std::lock_guard edit(cfg->editMu);
  overrides = std::move(o);
}

void Client::WatchConfigFile() {
  auto w = std::make_shared<FileWatch>();
  std::tie(w->mtimeNs, w->size) = stampOf(cfg->Path());
  watch = std::move(w);
}

// Takes a changed file as a SIGHUP does. The stat and the read wait for the
// disk, so they run on the blocking-work thread.
boost::asio::awaitable<void> Client::reloadIfChanged() {
  if (!watch) co_return;
  auto reread = [this] {
    auto stamp = stampOf(cfg->Path());
    if (stamp.first < 0 || stamp == std::make_pair(watch->mtimeNs, watch->size)) return;
    std::tie(watch->mtimeNs, watch->size) = stamp;
    takeReloadedFile();
  };
  // A named callable: GCC 12 mishandles lambda temporaries inside co_await.
  co_await RunBlocking(std::move(reread));
}

// The file is read under the edit lock, so that no save from the console
// falls between reading it and comparing it with the running record. Only
// what would stop a start refuses the file; what a start merely warns about
// is logged with the start's words, in its order, and the file is taken all
// the same. The summary comes last, so that it closes what the reload said.
Client::ReloadOutcome Client::takeReloadedFile() {
  std::lock_guard edit(cfg->editMu);
  const std::string path = cfg->Path();
  LoadResult fresh = ReadConfig(path);
  if (fresh.err) {
    log->Warn("重新读取配置文件失败：%v", fresh.err);
    return {};
  }
  Config& f = *fresh.cfg;
  for (const std::string& w : fresh.warnings) log->Warn("%s", w);
  overrides.ApplyTo(f);

  ReloadOutcome out{.taken = true};
  TunnelChanges changes;
  {
    std::unique_lock lk(mu);
    changes = DiffTunnels(cfg->Tunnels, f.Tunnels);
    out.reconnect = cfg->connection() != f.connection();
    *cfg = f;  // read from the same path; the edit lock stays as it is
  }
  out.tunnelsChanged = changes.any();
  if (out.tunnelsChanged) rebuildTunnels(changes.unchanged);
  warnUnusableTunnels();
  log->Info("已重新读取配置文件 %s：新增 %d，修改 %d，删除 %d%s", path,
            static_cast<int64_t>(changes.added.size()),
            static_cast<int64_t>(changes.changed.size()),
            static_cast<int64_t>(changes.removed.size()),
            out.reconnect ? "（连接设置已改变，重新连接）" : "");
  return out;
}

// A new session registers every local tunnel anyway, so a reload that
// reconnects sends no registration of its own.
boost::asio::awaitable<bool> Client::ReloadConfig() {
  auto take = [this] { return takeReloadedFile(); };
  // A named callable: GCC 12 mishandles lambda temporaries inside co_await.
  ReloadOutcome out = co_await RunBlocking(std::move(take));
  if (out.reconnect) {
    RequestReconnect();
  } else if (out.tunnelsChanged) {
    co_await registerTunnels();
  }
  co_return out.taken;
}

}  // namespace kestrune
