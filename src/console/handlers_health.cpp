#include "client/client.h"
#include "common/blocking.h"
#include "console/handlers.h"
#include "console/metrics.h"
#include "console/reply.h"
#include "json/json_writer.h"

namespace kestrune::console {

// For service monitors: healthy while the control session is online.
boost::asio::awaitable<Response> hHealth(Client& c, const Request& req) {
  std::string state = c.Status().State;
  bool online = state == "online";
  JsonWriter w;
  w.beginObject();
  w.field("ok", online);
  w.field("state", state);
  w.endObject();
  co_return jsonResponse(req, online ? http::status::ok : http::status::service_unavailable,
                         w.take());
}

boost::asio::awaitable<Response> hMetrics(Client& c, const Request& req) {
  ProcessFacts facts;
  facts.uptimeSeconds = c.SecondsSinceStart();
  facts.logCounts = c.LogCounts();
  facts.setups = c.Setups();
  facts.tls = c.TlsHandshakes();
  // /proc is read on the blocking-work thread, like every other file.
  auto readProc = [&facts] { ReadProcessFacts(facts); };
  co_await RunBlocking(std::move(readProc));
  co_return makeResponse(req, http::status::ok, "text/plain; version=0.0.4; charset=utf-8",
                         MetricsText(c.Status(), facts));
}

}  // namespace kestrune::console
