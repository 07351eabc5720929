#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kestrune {
namespace detail {

inline std::string toText(const std::string& s) {
  return s;
}
inline std::string toText(std::string_view s) {
  return std::string(s);
}
inline std::string toText(const char* s) {
  return s;
}
inline std::string toText(bool b) {
  return b ? "true" : "false";
}
inline std::string toText(const Error& e) {
  return e ? *e : "<nil>";
}
template <std::integral T>
requires(!std::same_as<T, bool>) std::string toText(T v) {
  return std::to_string(v);
}

std::string formatArgs(std::string_view fmt, const std::vector<std::string>& args);

}  // namespace detail

// Printf-style formatting with the verbs the user-facing texts use:
// %s %v %w (a text or an error's message), %d (an integer), %-Ns (a text
// padded on the right to N characters) and %% (a percent sign).
template <class... A>
std::string Format(std::string_view fmt, const A&... args) {
  return detail::formatArgs(fmt, {detail::toText(args)...});
}

}  // namespace kestrune
