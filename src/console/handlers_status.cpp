/*
 * Answers the status, log and reconnect requests from what the client object reports or accepts.
 */
#include "client/client.h"
#include "console/handlers.h"
#include "console/log_json.h"
#include "console/reply.h"
#include "console/url.h"
#include "json/json_writer.h"

namespace kestrune::console {

boost::asio::awaitable<Response> hStatus(Client& c, const Request& req) {
  co_return writeJSON(req, http::status::ok, c.Status());
}

boost::asio::awaitable<Response> hLogs(Client& c, const Request& req) {
  auto after = queryValue(splitTarget(req.target()).query, "after");
  // A missing after counts as 0; last is written even when items is empty.
  auto [items, last] = c.Logs(after ? parseInt64Clamped(*after) : 0, 200);
  JsonWriter w;
  w.beginObject();
  w.key("items");
  w.beginArray();
  for (const auto& e : items) ToJson(w, e);
  w.endArray();
  w.field("last", last);
  w.endObject();
  co_return jsonResponse(req, http::status::ok, w.take());
}

boost::asio::awaitable<Response> hReconnect(Client& c, const Request& req) {
  // Nothing is awaited, so ok means the reconnect was asked for, not done.
  c.RequestReconnect();
  co_return succeed(req);
}

}  // namespace kestrune::console
