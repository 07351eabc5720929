#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kestrune {

// A proxy through which the server is reached:
// http://[user:password@]host:port (HTTP CONNECT with Basic authentication)
// or socks5://[user:password@]host:port (SOCKS5, the server's name resolved
// by the proxy).
struct ProxyURL {
  enum class Kind { HTTP, SOCKS5 };
  Kind kind = Kind::HTTP;
  bool auth = false;  // user information was given
  std::string user;   // percent-decoded
  std::string password;
  std::string host;  // an IPv6 address without its brackets
  uint16_t port = 0;

  // "host:port" for the dial, the IPv6 address in brackets.
  std::string Address() const;
};

// What stands in for a password wherever a proxy address is shown.
inline constexpr std::string_view kMaskedPassword = "***";

// Nothing for an empty or blank text (the server is dialled directly).
// Otherwise the proxy, or the reason in words why the text is not one; a
// reason never repeats the text, which may hold a password.
Result<std::optional<ProxyURL>> ParseProxyURL(std::string_view text);

// The text, trimmed, with the password of its user information replaced by
// kMaskedPassword; also for a text that does not parse, so that whatever a
// file holds can be shown.
std::string MaskProxyURL(std::string_view text);

// Whether the text's password is written as kMaskedPassword, that is, the
// text was copied from a masked one.
bool HasMaskedPassword(std::string_view text);

}  // namespace kestrune
