/*
 * Takes request targets apart: splits off the query, undoes escapes, looks up query values, and
 * reads numbers and paths out of text. Bad input never throws by design of the results: it gives
 * an empty optional, a zero or a limit.
 */
#include "console/url.h"

#include <limits>

#include "common/text.h"

namespace kestrune::console {
namespace {

int hexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

}  // namespace

Target splitTarget(std::string_view target) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (ch == '%') {
      // Two digits must follow: "%2F" passes and gives 2 * 16 + 15 = 47, a slash, while "%2" at
      // the end fails.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (ch == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::optional<std::string> queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    // Decoding comes after the split at "&" and "=", so an escaped %26 or %3D stays part of its
    // key or value.
    auto k = percentDecode(rawKey, true);
    auto v = percentDecode(rawValue, true);
    if (k && v && *k == key) return v;
  }
  return std::nullopt;
}

int64_t parseInt64Clamped(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return 0;
  }
  // Accumulate the magnitude; past int64's reach it saturates at the limit.
  constexpr uint64_t kMaxPos = std::numeric_limits<int64_t>::max();
  // The negative side reaches one further: 9223372036854775808 against 9223372036854775807.
  const uint64_t limit = negative ? kMaxPos + 1 : kMaxPos;
  uint64_t mag = 0;
  for (char ch : s) {
    uint64_t d = static_cast<uint64_t>(ch - '0');
    // Tests mag * 10 + d > limit without overflowing. For a positive number with mag
    // 922337203685477580, a 7 still fits exactly, and an 8 saturates.
    if (mag > (limit - d) / 10) {
      mag = limit;
      break;
    }
    mag = mag * 10 + d;
  }
  if (!negative) return static_cast<int64_t>(mag);
  // The magnitude of the minimum does not fit in int64_t, so it cannot be cast and negated like
  // the others.
  return mag == kMaxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
}

std::string cleanPath(std::string_view p) {
  std::string rooted(1, '/');
  rooted.append(p.data(), p.size());
  return CleanPath(rooted);
}

}  // namespace kestrune::console
