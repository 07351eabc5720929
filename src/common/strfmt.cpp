#include "common/strfmt.h"

namespace kestrune::detail {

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
    if (j == fmt.size()) {
      out.append(fmt.substr(i));
      break;
    }
    std::string arg =
        next < args.size() ? args[next++] : "%!" + std::string(1, fmt[j]) + "(MISSING)";
    if (arg.size() < width) {
      std::string pad(width - arg.size(), ' ');
      arg = left ? arg + pad : pad + arg;
    }
    out += arg;
    i = j;
  }
  return out;
}

}  // namespace kestrune::detail
