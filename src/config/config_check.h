#pragma once

#include <boost/json/fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kestrune {

// Parses text holding exactly one JSON value; a failure names where in the
// text it lies: "第 3 行第 12 列：" and the parser's own message.
Error ParseJsonAt(std::string_view text, boost::json::value& out);

// One step of the way to a value: a key of an object, or (empty key) an
// element of an array.
struct JsonStep {
  std::string key;
  size_t index = 0;
};

// Where in `text` (valid JSON) the value at `path` begins, as the
// "第 3 行第 12 列：" lead-in of ParseJsonAt; empty when there is no such value.
// Keys are compared as written in the file.
std::string PlaceOfValue(std::string_view text, const std::vector<JsonStep>& path);

// One warning per key of the file that no field takes, with its place and
// the known key it was most likely meant to be: keys of the top level
// against `keys`, keys of each element of "tunnels" against `tunnelKeys`.
// Keys are known whatever their letter case.
std::vector<std::string> UnknownKeyWarnings(const boost::json::value& doc,
                                            const std::vector<std::string_view>& keys,
                                            const std::vector<std::string_view>& tunnelKeys);

// The known key nearest to `key`, or the empty text when none is near.
std::string NearestKey(std::string_view key, const std::vector<std::string_view>& known);

}  // namespace kestrune
