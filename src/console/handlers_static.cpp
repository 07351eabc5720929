#include "console/handlers.h"
#include "console/reply.h"
#include "console/url.h"

namespace kestrune::console {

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
  return res;
}

}  // namespace kestrune::console
