#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::console {

// A request target split at the first "?" (the query may be empty).
struct Target {
  std::string_view path;
  std::string_view query;
};
Target splitTarget(std::string_view target);

// Undoes %XX escapes (and "+" as a blank when plusIsSpace); nothing on a
// broken escape.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace);

// The first value of key in a query string, decoded; nothing when absent.
// Pairs that fail to decode are skipped.
std::optional<std::string> queryValue(std::string_view query, std::string_view key);

// A signed 64-bit decimal (optional sign, then digits only). Malformed or
// empty text gives 0; values beyond the range give the nearest limit.
int64_t parseInt64Clamped(std::string_view s);

// The slash-separated cleaning of a rooted path: repeated slashes collapsed,
// "." and ".." resolved, never above the root. Always starts with "/".
std::string cleanPath(std::string_view p);

}  // namespace kestrune::console
