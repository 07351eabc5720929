/*
 * Turns a semicolon-separated pin setting into a list of pins, each kept with its prefix, or fails
 * on the first malformed piece.
 */
#include <algorithm>
#include <cctype>

#include "common/strfmt.h"
#include "common/text.h"
#include "net/tls_client.h"

namespace kestrune {

namespace {

constexpr std::string_view kPrefix = "sha256//";
// The base64 of a SHA-256 digest: 43 characters and one "=".
constexpr size_t kDigestText = 44;

bool isBase64Digest(std::string_view b) {
  if (b.size() != kDigestText || b.back() != '=') return false;
  return std::all_of(b.begin(), b.end() - 1,
                     [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '/'; });
}

}  // namespace

Result<std::vector<std::string>> ParsePins(std::string_view text) {
  std::vector<std::string> pins;
  size_t start = 0;
  // With <=, text ending in ';' gets one last empty piece, skipped below like any other blank one;
  // empty text gives an empty list.
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string pin = TrimBlanks(std::string(text.substr(start, end - start)));
    start = end + 1;
    if (pin.empty()) continue;
    // The prefix test comes first, so substr never starts past the end.
    if (pin.rfind(kPrefix, 0) != 0 ||
        !isBase64Digest(std::string_view(pin).substr(kPrefix.size()))) {
      return Failure{
          Format("serverTLSPin 格式无效：%s（应为 sha256//<Base64>，多个以 ; 分隔）", pin)};
    }
    pins.push_back(pin);
  }
  return pins;
}

}  // namespace kestrune
