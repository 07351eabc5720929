#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/json_bind.h"

namespace kestrune {

// Why a file's text did not decode, led in by where in the text the fault
// lies: "第 3 行第 12 列：" and the parser's or the binder's own message.
std::string DecodeFailureText(std::string_view text, const JsonFailure& f);

// One warning per key of the file that no field takes, with its place and
// the known key it was most likely meant to be: the keys of the top level
// first, then those of the tunnels.
std::vector<std::string> UnknownKeyWarnings(std::vector<JsonUnknownKey> unknown);

// The known key nearest to `key`, or the empty text when none is near.
std::string NearestKey(std::string_view key, const std::vector<std::string_view>& known);

}  // namespace kestrune
