#include "console/handlers.h"
#include "console/reply.h"
#include "console/url.h"

namespace kestrune::console {
namespace {

// The page carries its style and script inline and talks only to its own
// origin; nothing else may load, and no other site may frame it.
constexpr std::string_view kPagePolicy =
    "default-src 'none'; connect-src 'self'; img-src 'self' data:; style-src 'unsafe-inline'; "
    "script-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace

Response hStatic(const Request& req, std::string_view path,
                 const std::map<std::string_view, std::string_view>& files) {
  std::string name = cleanPath(path).substr(1);
  if (name.empty()) name = "index.html";
  auto it = files.find("web/" + name);
  if (it == files.end()) {
    // Unknown paths get the page, so that it also answers under any URL.
    name = "index.html";
    it = files.find("web/index.html");
    if (it == files.end()) {
      return makeResponse(req, http::status::not_found, "text/plain; charset=utf-8",
                          "404 page not found\n");
    }
  }
  Response res = makeResponse(req, http::status::ok, ctypeOf(name), std::string(it->second));
  res.set(http::field::cache_control, "no-cache");
  res.set("Content-Security-Policy", kPagePolicy);
  return res;
}

}  // namespace kestrune::console
