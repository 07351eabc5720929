#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <shared_mutex>

#include "client/client.h"
#include "client/proxy_setting.h"
#include "common/blocking.h"
#include "common/text.h"
#include "net/proxy_url.h"

namespace kestrune {
namespace {

// `proxy` is the update's proxy once resolved against the stored one.
void apply(Config& cfg, const SettingsUpdate& u, const std::optional<std::string>& proxy) {
  if (u.serverAddr) cfg.ServerAddr = TrimBlanks(*u.serverAddr);
  if (u.accessCode) cfg.AccessCode = TrimBlanks(*u.accessCode);
  if (u.controlPort && *u.controlPort >= 1 && *u.controlPort <= 65535) {
    cfg.ControlPort = *u.controlPort;
  }
  if (u.token) cfg.Token = TrimBlanks(*u.token);
  if (u.clientName) cfg.ClientName = TrimBlanks(*u.clientName);
  if (proxy) cfg.ServerProxy = *proxy;
  if (u.serverTLS) cfg.ServerTLS = *u.serverTLS;
  for (auto [value, field] :
       {std::pair{&u.serverTLSName, &cfg.ServerTLSName},
        std::pair{&u.serverTLSCA, &cfg.ServerTLSCA}, std::pair{&u.serverTLSPin, &cfg.ServerTLSPin},
        std::pair{&u.serverTLSCert, &cfg.ServerTLSCert},
        std::pair{&u.serverTLSKey, &cfg.ServerTLSKey}}) {
    if (*value) *field = TrimBlanks(**value);
  }
  if (u.serverTLSDataPort) cfg.ServerTLSDataPort = *u.serverTLSDataPort;
}

// A TLS setting that cannot be stored: the pins' form, the data port's
// range. Files are read when a session starts, which says what is wrong
// with them.
Error checkTls(const Config& cfg, const SettingsUpdate& u) {
  ServerConnection next = cfg.connection();
  if (u.serverTLSPin) next.ServerTLSPin = TrimBlanks(*u.serverTLSPin);
  if (u.serverTLSDataPort) next.ServerTLSDataPort = *u.serverTLSDataPort;
  return CheckTlsSettings(next);
}

}  // namespace

ConnectionSettings Client::Settings() {
  std::shared_lock lk(mu);
  return ConnectionSettings{
      .accessCode = cfg->AccessCode,
      .clientName = cfg->ClientName,
      .configPath = cfg->Path(),
      .controlPort = cfg->ControlPort,
      .dataPort = cfg->DataPort,
      .localWebBind = cfg->LocalWebBind,
      .localWebPort = cfg->LocalWebPort,
      .serverAddr = cfg->ServerAddr,
      .serverProxy = MaskProxyURL(cfg->ServerProxy),
      .serverTLS = cfg->ServerTLS,
      .serverTLSCA = cfg->ServerTLSCA,
      .serverTLSCert = cfg->ServerTLSCert,
      .serverTLSDataPort = cfg->ServerTLSDataPort,
      .serverTLSKey = cfg->ServerTLSKey,
      .serverTLSName = cfg->ServerTLSName,
      .serverTLSPin = cfg->ServerTLSPin,
      .token = cfg->Token,
  };
}

// The save waits for the disk, so it runs on the blocking-work thread. The
// reconnect comes a little later, so that the console's answer goes out
// before the control connection is dropped.
boost::asio::awaitable<std::optional<SettingsFailure>> Client::UpdateSettings(SettingsUpdate u) {
  auto change = [&]() -> std::optional<SettingsFailure> {
    std::lock_guard edit(cfg->editMu);
    // Every writer of the record holds the edit lock, so the stored proxy
    // can be read under it alone. A refused change leaves everything as it
    // was, the command-line values included.
    std::optional<std::string> proxy;
    if (u.serverProxy) {
      Result<std::string> p = ProxySettingFrom(cfg->ServerProxy, *u.serverProxy);
      if (!p) return SettingsFailure{true, p.error()};
      proxy = std::move(*p);
    }
    if (Error tls = checkTls(*cfg, u)) return SettingsFailure{true, *tls};
    // What is set here wins over the command line at later reads of the file.
    for (auto [given, value] : {std::pair{u.serverAddr.has_value(), &overrides.serverAddr},
                                std::pair{u.token.has_value(), &overrides.token},
                                std::pair{u.clientName.has_value(), &overrides.clientName},
                                std::pair{u.serverProxy.has_value(), &overrides.serverProxy}}) {
      if (given) value->clear();
    }
    if (u.serverTLS) overrides.tls = false;
    {
      std::unique_lock lk(mu);
      apply(*cfg, u, proxy);
    }
    if (Error e = cfg->Save()) return SettingsFailure{false, *e};
    return std::nullopt;
  };
  // A named callable: GCC 12 mishandles lambda temporaries inside co_await.
  if (auto failed = co_await RunBlocking(std::move(change))) co_return failed;
  log->Info("客户端配置已更新，准备重连");
  boost::asio::co_spawn(
      io,
      [self = shared_from_this()]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                    self->timing.reconnectAfterSave);
        co_await t.async_wait(boost::asio::use_awaitable);
        self->RequestReconnect();
      },
      boost::asio::detached);
  co_return std::nullopt;
}

std::pair<std::vector<LogEntry>, int64_t> Client::Logs(int64_t after, int limit) {
  return log->Snapshot(after, limit);
}

std::vector<std::pair<std::string, int64_t>> Client::LogCounts() const {
  return log->Counts();
}

int64_t Client::SecondsSinceStart() const {
  auto up = std::chrono::steady_clock::now() - startedAt;
  return std::chrono::duration_cast<std::chrono::seconds>(up).count();
}

}  // namespace kestrune
