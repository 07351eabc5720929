#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "client/client.h"
#include "common/blocking.h"
#include "common/json_bind.h"
#include "common/json_writer.h"
#include "console/handlers.h"
#include "console/reply.h"

namespace kestrune::console {
namespace {

// The partial update of the connection settings; absent (or null) fields
// stay as they are.
struct SettingsUpdate {
  std::optional<std::string> serverAddr, accessCode, token, clientName;
  std::optional<int64_t> controlPort;
};

template <class T, class Bind>
void optional(JsonBinder& b, std::string_view key, std::optional<T>& out, Bind bind) {
  const boost::json::value* v = b.find(key);
  if (v == nullptr || v->is_null()) return;
  T value{};
  (b.*bind)(key, value);
  out = std::move(value);
}

Error decodeUpdate(std::string_view body, SettingsUpdate& u) {
  boost::json::value v;
  if (Error e = ParseFirstJson(body, v)) return e;
  return BindTopLevel(v, "settings", [&](JsonBinder& b) {
    optional(b, "serverAddr", u.serverAddr, &JsonBinder::text);
    optional(b, "accessCode", u.accessCode, &JsonBinder::text);
    optional(b, "controlPort", u.controlPort, &JsonBinder::integer);
    optional(b, "token", u.token, &JsonBinder::text);
    optional(b, "clientName", u.clientName, &JsonBinder::text);
  });
}

void apply(Config& cfg, const SettingsUpdate& u) {
  if (u.serverAddr) cfg.ServerAddr = TrimBlanks(*u.serverAddr);
  if (u.accessCode) cfg.AccessCode = TrimBlanks(*u.accessCode);
  if (u.controlPort && *u.controlPort >= 1 && *u.controlPort <= 65535) {
    cfg.ControlPort = *u.controlPort;
  }
  if (u.token) cfg.Token = TrimBlanks(*u.token);
  if (u.clientName) cfg.ClientName = TrimBlanks(*u.clientName);
}

}  // namespace

boost::asio::awaitable<Response> hConfigGet(Client& c, const Request& req) {
  JsonWriter w;
  w.beginObject();
  {
    std::shared_lock lk(c.mu);
    const Config& cfg = *c.cfg;
    w.field("accessCode", cfg.AccessCode);
    w.field("clientName", cfg.ClientName);
    w.field("configPath", cfg.Path());
    w.field("controlPort", cfg.ControlPort);
    w.field("dataPort", cfg.DataPort);
    w.field("localWebBind", cfg.LocalWebBind);
    w.field("localWebPort", cfg.LocalWebPort);
    w.field("serverAddr", cfg.ServerAddr);
    w.field("token", cfg.Token);
  }
  w.endObject();
  co_return jsonResponse(req, http::status::ok, w.take());
}

namespace {

// The answer goes out before the control connection is dropped.
void reconnectSoon(Client& c) {
  auto self = c.shared_from_this();
  boost::asio::co_spawn(
      c.io,
      [self]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                    self->timing.reconnectAfterSave);
        co_await t.async_wait(boost::asio::use_awaitable);
        self->RequestReconnect();
      },
      boost::asio::detached);
}

}  // namespace

// The save waits for the disk, so it runs on the blocking-work thread.
boost::asio::awaitable<Response> hConfigPost(Client& c, const Request& req) {
  SettingsUpdate u;
  if (decodeUpdate(req.body(), u)) co_return fail(req, http::status::bad_request, "请求格式错误");
  auto change = [&]() -> Error {
    std::lock_guard edit(c.cfg->editMu);
    {
      std::unique_lock lk(c.mu);
      apply(*c.cfg, u);
    }
    return c.cfg->Save();
  };
  Error saveErr = co_await RunBlocking(std::move(change));
  if (saveErr) {
    co_return fail(req, http::status::internal_server_error, "保存失败: " + *saveErr);
  }
  c.log->Info("客户端配置已更新，准备重连");
  reconnectSoon(c);
  co_return succeed(req);
}

}  // namespace kestrune::console
