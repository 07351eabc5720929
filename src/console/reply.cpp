/*
 * Builds the console's answers. fail and succeed make small JSON objects and pass them through
 * jsonResponse to makeResponse, which sets the shared headers and the length.
 */
#include "console/reply.h"

#include "common/text.h"

namespace kestrune::console {

Response makeResponse(const Request& req, http::status st, std::string_view ctype,
                      std::string body) {
  Response res(st, req.version());
  res.set(http::field::content_type, ctype);
  // No answer may be sniffed into another type, and the console's address
  // (with its port) is not handed to sites it links to.
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  // How keep-alive is written depends on the HTTP version, so this needs the version set above.
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  // Sets Content-Length from the body, so the body must be in place first.
  res.prepare_payload();
  return res;
}

Response jsonResponse(const Request& req, http::status st, std::string json) {
  // Added before the length is computed, so the line feed is counted.
  json.push_back('\n');
  return makeResponse(req, st, "application/json; charset=utf-8", std::move(json));
}

Response fail(const Request& req, http::status st, std::string_view msg) {
  JsonWriter w;
  w.beginObject();
  w.field("error", msg);
  w.endObject();
  return jsonResponse(req, st, w.take());
}

Response succeed(const Request& req) {
  JsonWriter w;
  w.beginObject();
  w.field("ok", true);
  w.endObject();
  return jsonResponse(req, http::status::ok, w.take());
}

std::string ctypeOf(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  std::string ext;
  // A dot before the last slash belongs to a directory: a.b/readme has no extension, while
  // web/App.JS gives .js.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    ext = AsciiLower(name.substr(dot));
  }
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js") return "application/javascript; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  return "application/octet-stream";
}

}  // namespace kestrune::console
