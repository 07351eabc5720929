#pragma once

#include <string>
#include <string_view>

#include "console/http.h"
#include "json/json_writer.h"

namespace kestrune::console {

// An answer to req (same version and keep-alive) with the given body.
Response makeResponse(const Request& req, http::status st, std::string_view ctype,
                      std::string body);

// A JSON answer: the document followed by one line feed.
Response jsonResponse(const Request& req, http::status st, std::string json);

template <class T>
Response writeJSON(const Request& req, http::status st, const T& value) {
  JsonWriter w;
  ToJson(w, value);
  return jsonResponse(req, st, w.take());
}

// {"error": msg}
Response fail(const Request& req, http::status st, std::string_view msg);
// {"ok": true}
Response succeed(const Request& req);

// The content type served for a file name, by its extension.
std::string ctypeOf(std::string_view name);

}  // namespace kestrune::console
