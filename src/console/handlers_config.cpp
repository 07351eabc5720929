#include <boost/json/value.hpp>
#include <optional>

#include "client/client.h"
#include "common/json_bind.h"
#include "common/json_writer.h"
#include "console/handlers.h"
#include "console/reply.h"

namespace kestrune::console {
namespace {

// Absent and null fields both leave the setting as it is.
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

}  // namespace

boost::asio::awaitable<Response> hConfigGet(Client& c, const Request& req) {
  const ConnectionSettings s = c.Settings();
  JsonWriter w;
  w.beginObject();
  w.field("accessCode", s.accessCode);
  w.field("clientName", s.clientName);
  w.field("configPath", s.configPath);
  w.field("controlPort", s.controlPort);
  w.field("dataPort", s.dataPort);
  w.field("localWebBind", s.localWebBind);
  w.field("localWebPort", s.localWebPort);
  w.field("serverAddr", s.serverAddr);
  w.field("token", s.token);
  w.endObject();
  co_return jsonResponse(req, http::status::ok, w.take());
}

boost::asio::awaitable<Response> hConfigPost(Client& c, const Request& req) {
  SettingsUpdate u;
  if (decodeUpdate(req.body(), u)) co_return fail(req, http::status::bad_request, "请求格式错误");
  if (Error e = co_await c.UpdateSettings(std::move(u))) {
    co_return fail(req, http::status::internal_server_error, "保存失败: " + *e);
  }
  co_return succeed(req);
}

}  // namespace kestrune::console
