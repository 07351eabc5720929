/*
 * Saves or deletes one tunnel through the client and waits for the outcome; an error text from the
 * client goes out as a 400.
 */
#include "client/client.h"
#include "console/handlers.h"
#include "console/reply.h"
#include "console/url.h"
#include "json/json_bind.h"

namespace kestrune::console {

boost::asio::awaitable<Response> hTunnelSave(Client& c, const Request& req) {
  TunnelDef def;
  // A true result is the failure, so def is used only after a good decode.
  if (DecodeJson(req.body(), def, JsonText::FirstValue)) {
    co_return fail(req, http::status::bad_request, "请求格式错误");
  }
  if (Error e = co_await c.AddOrUpdateTunnel(std::move(def))) {
    co_return fail(req, http::status::bad_request, *e);
  }
  co_return succeed(req);
}

boost::asio::awaitable<Response> hTunnelDelete(Client& c, const Request& req) {
  auto name = queryValue(splitTarget(req.target()).query, "name");
  // Missing and empty names are refused alike, before the client is asked.
  if (!name || name->empty()) co_return fail(req, http::status::bad_request, "缺少 name 参数");
  if (Error e = co_await c.RemoveTunnel(std::move(*name))) {
    co_return fail(req, http::status::bad_request, *e);
  }
  co_return succeed(req);
}

}  // namespace kestrune::console
