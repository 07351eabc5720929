/*
 * Turns a typed proxy address into a ProxyURL, and hides or detects the password in such a text.
 * ParseProxyURL cuts the trimmed text at the scheme and at the last "@", then takeUserInfo and
 * takeHostPort fill the same ProxyURL or return a reason, which refused() wraps. Masking skips
 * that parse and works on the raw text through rawPassword; both sides find the "@" with
 * userInfoEnd and so agree on where a password ends.
 */
#include "net/proxy_url.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>

#include "common/error.h"
#include "common/text.h"
#include "net/hostport.h"

namespace kestrune {
namespace {

constexpr std::string_view kSchemeEnd = "://";

Failure refused(std::string_view why) {
  return Failure{"代理地址格式不正确：" + std::string(why)};
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%41" becomes "A"; nothing when a "%" is not followed by two hex digits.
std::optional<std::string> percentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool hostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// Where the user information ends: the last "@" after the scheme, so that a
// password may hold "@", "/" or "?" as typed. npos when there is none.
size_t userInfoEnd(std::string_view t, size_t start) {
  size_t at = t.rfind('@');
  return at == std::string_view::npos || at < start ? std::string_view::npos : at;
}

// Falls back to 0 without a scheme, so "u:pw@h:1" still has its password found and masked.
size_t authorityStart(std::string_view t) {
  size_t sep = t.find(kSchemeEnd);
  return sep == std::string_view::npos ? 0 : sep + kSchemeEnd.size();
}

// The password as written (still percent-encoded), when the text has one.
std::optional<std::string_view> rawPassword(std::string_view t) {
  size_t start = authorityStart(t);
  size_t at = userInfoEnd(t, start);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view info = t.substr(start, at - start);
  size_t colon = info.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return info.substr(colon + 1);
}

Error takeUserInfo(std::string_view info, ProxyURL& p) {
  size_t colon = info.find(':');
  // Splitting comes before decoding, so an encoded colon stays in the name: "a%3Ab:c" gives user
  // "a:b" and password "c". Without a colon, substr(0, npos) takes everything as the user.
  auto user = percentDecoded(info.substr(0, colon));
  auto password = percentDecoded(colon == std::string_view::npos ? "" : info.substr(colon + 1));
  if (!user || !password) return "用户名或密码里的 % 编码不正确（% 本身要写成 %25）";
  if (user->empty()) return "用户名不能为空（不用认证时连同 @ 一起去掉）";
  // SOCKS5 sends each length in a single byte; the limit counts decoded bytes, not the characters
  // typed.
  if (p.kind == ProxyURL::Kind::SOCKS5 && (user->size() > 255 || password->size() > 255)) {
    return "SOCKS5 代理的用户名和密码都不能超过 255 字节";
  }
  p.auth = true;
  p.user = std::move(*user);
  p.password = std::move(*password);
  return std::nullopt;
}

Error takeHostPort(std::string_view hostPort, ProxyURL& p) {
  // One closing slash is tolerated: "h:3128/" passes, while "h:3128//" keeps a slash and is
  // refused below.
  if (hostPort.ends_with('/')) hostPort.remove_suffix(1);
  if (hostPort.find_first_of("/?#") != std::string_view::npos) {
    return "只写到端口为止，不能带路径或参数";
  }
  std::string host, port;
  if (!SplitHostPort(hostPort, host, port)) {
    // Picks the message only: "[::1]" has colons, but all inside the brackets, so it counts as
    // lacking a port.
    bool noPort = hostPort.rfind(':') == std::string_view::npos ||
                  (hostPort.starts_with('[') && hostPort.ends_with(']'));
    return noPort ? "缺少端口，应为 主机:端口，例如 127.0.0.1:3128"
                  : "主机和端口的写法不对，IPv6 地址要写在方括号里，例如 [::1]:1080";
  }
  if (host.empty()) return "缺少主机名";
  if (hostPort.starts_with('[')) {
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(host, ec);
    if (ec) return "方括号里要写 IPv6 地址";
  } else if (!std::all_of(host.begin(), host.end(), hostNameChar)) {
    return "主机名只能包含字母、数字、- _ .";
  }
  // The length check keeps std::stoi from throwing, since five digits reach 99999 at most. Text
  // that is not a number becomes 0 and fails the range check with the same message; "00080" passes
  // as 80.
  bool digits = !port.empty() && port.size() <= 5 &&
                std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  int value = digits ? std::stoi(port) : 0;
  if (value < 1 || value > 65535) return "端口要填 1-65535";
  p.host = std::move(host);
  p.port = static_cast<uint16_t>(value);
  return std::nullopt;
}

}  // namespace

std::string ProxyURL::Address() const {
  return JoinHostPort(host, port);
}

Result<std::optional<ProxyURL>> ParseProxyURL(std::string_view text) {
  const std::string t = TrimBlanks(text);
  if (t.empty()) return std::optional<ProxyURL>{};
  // unsigned char matters: as signed values, the UTF-8 bytes from 0x80 up would be negative and
  // count as blanks.
  if (std::any_of(t.begin(), t.end(), [](unsigned char c) { return c <= ' '; }) ||
      t.find('\x7f') != std::string::npos) {
    return refused("不能含空格或控制字符（密码里的空格要写成 %20）");
  }
  size_t sep = t.find(kSchemeEnd);
  if (sep == std::string::npos) {
    return refused("要以 http:// 或 socks5:// 开头，例如 socks5://127.0.0.1:1080");
  }
  ProxyURL p;
  const std::string scheme = AsciiLower(std::string_view(t).substr(0, sep));
  if (scheme == "http") {
    p.kind = ProxyURL::Kind::HTTP;
  } else if (scheme == "socks5" || scheme == "socks5h") {
    p.kind = ProxyURL::Kind::SOCKS5;
  } else {
    return refused("只支持 http:// 和 socks5:// 两种代理");
  }
  const size_t start = sep + kSchemeEnd.size();
  const size_t at = userInfoEnd(t, start);
  std::string_view rest = std::string_view(t).substr(start);
  if (at != std::string::npos) {
    if (Error e = takeUserInfo(std::string_view(t).substr(start, at - start), p)) {
      return refused(*e);
    }
    rest = std::string_view(t).substr(at + 1);
  }
  if (Error e = takeHostPort(rest, p)) return refused(*e);
  return std::optional<ProxyURL>(std::move(p));
}

std::string MaskProxyURL(std::string_view text) {
  const std::string t = TrimBlanks(text);
  auto password = rawPassword(t);
  if (!password || password->empty()) return t;
  const size_t from = static_cast<size_t>(password->data() - t.data());
  return t.substr(0, from) + std::string(kMaskedPassword) + t.substr(from + password->size());
}

bool HasMaskedPassword(std::string_view text) {
  const std::string t = TrimBlanks(text);
  auto password = rawPassword(t);
  // Compared before decoding, so a real password of three asterisks can be written "%2A%2A%2A"
  // without being taken for the mask.
  return password && *password == kMaskedPassword;
}

}  // namespace kestrune
