#pragma once

#include <optional>
#include <string>

namespace kestrune {

// The outcome of an operation that can fail: empty on success, otherwise the
// message for the user (Chinese lead-in, full-width colon, underlying text).
using Error = std::optional<std::string>;

}  // namespace kestrune
