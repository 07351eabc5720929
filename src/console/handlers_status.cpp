#include "client/client.h"
#include "common/json_writer.h"
#include "console/handlers.h"
#include "console/reply.h"
#include "console/url.h"

namespace kestrune::console {

Response hStatus(Client& c, const Request& req) {
  return writeJSON(req, http::status::ok, c.Status());
}

Response hLogs(Client& c, const Request& req) {
  auto after = queryValue(splitTarget(req.target()).query, "after");
  auto [items, last] = c.log->Snapshot(after ? parseInt64Clamped(*after) : 0, 200);
  JsonWriter w;
  w.beginObject();
  w.key("items");
  w.beginArray();
  for (const auto& e : items) ToJson(w, e);
  w.endArray();
  w.field("last", last);
  w.endObject();
  return jsonResponse(req, http::status::ok, w.take());
}

Response hReconnect(Client& c, const Request& req) {
  c.RequestReconnect();
  return succeed(req);
}

}  // namespace kestrune::console
