/*
 * Reads and writes the settings as JSON; a post answers only once the awaited update has ended.
 */
#include "client/client.h"
#include "console/handlers.h"
#include "console/reply.h"
#include "json/json_bind.h"
#include "json/json_writer.h"

namespace kestrune::console {

boost::asio::awaitable<Response> hConfigGet(Client& c, const Request& req) {
  JsonWriter w;
  ToJson(w, c.Settings());
  co_return jsonResponse(req, http::status::ok, w.take());
}

boost::asio::awaitable<Response> hConfigPost(Client& c, const Request& req) {
  SettingsUpdate u;
  // A true result here means the body did not decode.
  if (DecodeJson(req.body(), u, JsonText::FirstValue)) {
    co_return fail(req, http::status::bad_request, "请求格式错误");
  }
  if (auto f = co_await c.UpdateSettings(std::move(u))) {
    // A refused update gets 400 with its own text; other failures count as the server's and get
    // 500.
    if (f->refused) co_return fail(req, http::status::bad_request, f->text);
    co_return fail(req, http::status::internal_server_error, "保存失败: " + f->text);
  }
  co_return succeed(req);
}

}  // namespace kestrune::console
