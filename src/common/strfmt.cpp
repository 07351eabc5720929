/*
 * Expands a percent template in one left-to-right pass over arguments that are already text. The
 * verb letter is therefore never interpreted: the byte after the optional "-" and width just takes
 * the next argument, and surplus arguments are ignored.
 */
#include "common/strfmt.h"

namespace kestrune::detail {
namespace {

// Widths count characters, not bytes, so that padded Chinese text lines up.
size_t utf8Length(std::string_view s) {
  size_t n = 0;
  // Bytes of the form 10xxxxxx continue a character and are not counted.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return n;
}

}  // namespace

std::string formatArgs(std::string_view fmt, const std::vector<std::string>& args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    size_t j = i + 1;
    if (fmt[j] == '%') {
      out += '%';
      i = j;
      continue;
    }
    bool left = false;
    if (fmt[j] == '-') {
      left = true;
      ++j;
    }
    size_t width = 0;
    while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') width = width * 10 + (fmt[j++] - '0');
    // The template ended before a verb, as in "%-5": copied unchanged.
    if (j == fmt.size()) {
      out.append(fmt.substr(i));
      break;
    }
    // "%d" without an argument yields "%!d(MISSING)".
    std::string arg =
        next < args.size() ? args[next++] : "%!" + std::string(1, fmt[j]) + "(MISSING)";
    size_t chars = utf8Length(arg);
    if (chars < width) {
      std::string pad(width - chars, ' ');
      arg = left ? arg + pad : pad + arg;
    }
    out += arg;
    i = j;
  }
  return out;
}

}  // namespace kestrune::detail
