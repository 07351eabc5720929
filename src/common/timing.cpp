/*
 * Converts between durations and their short text form, and applies a list of named overrides to a
 * Timing. ParseTiming splits the list, setOne finds the field for each name, and parseDuration or
 * parseCount checks the value. Errors travel back up as text, and the caller's record changes only
 * after the whole list has been accepted.
 */
#include "common/timing.h"

#include <charconv>
#include <string_view>

#include "common/strfmt.h"

namespace kestrune {
namespace {

// Ties a name to a pointer to member, so one loop in setOne can assign any of the duration fields.
struct Slot {
  std::string_view name;
  Timing::ms Timing::*member;
};

// A duration field can be overridden only if it is listed here; the two plain counts are handled
// separately in setOne.
constexpr Slot kSlots[] = {
    {"controlDial", &Timing::controlDial},
    {"authWait", &Timing::authWait},
    {"refusalPause", &Timing::refusalPause},
    {"notReadyPoll", &Timing::notReadyPoll},
    {"firstDelay", &Timing::firstDelay},
    {"delayStep", &Timing::delayStep},
    {"delayGrowsBelow", &Timing::delayGrowsBelow},
    {"heartbeat", &Timing::heartbeat},
    {"memoryTrim", &Timing::memoryTrim},
    {"attemptDelay", &Timing::attemptDelay},
    {"keepIdle", &Timing::keepIdle},
    {"keepInterval", &Timing::keepInterval},
    {"userTimeout", &Timing::userTimeout},
    {"serverSilence", &Timing::serverSilence},
    {"localDial", &Timing::localDial},
    {"dataDial", &Timing::dataDial},
    {"tlsHandshake", &Timing::tlsHandshake},
    {"tlsCertVerdict", &Timing::tlsCertVerdict},
    {"udpIdle", &Timing::udpIdle},
    {"forwardTimeout", &Timing::forwardTimeout},
    {"windowCheck", &Timing::windowCheck},
    {"headerLimit", &Timing::headerLimit},
    {"reconnectAfterSave", &Timing::reconnectAfterSave},
    {"browserDelay", &Timing::browserDelay},
    {"stdoutFlush", &Timing::stdoutFlush},
};

// The whole text must be one non-negative decimal number: empty text, a leading "+", blanks or
// trailing letters fail. out may already be overwritten when this returns false.
bool parseCount(std::string_view text, int64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

// "250ms" or "3s".
bool parseDuration(std::string_view text, Timing::ms& out) {
  int64_t n = 0;
  if (text.ends_with("ms") && parseCount(text.substr(0, text.size() - 2), n)) {
    out = Timing::ms(n);
    return true;
  }
  // "250ms" also ends in "s", but is taken by the branch above; a malformed "x1ms" gets here and
  // fails on "x1m".
  if (text.ends_with("s") && parseCount(text.substr(0, text.size() - 1), n)) {
    out = Timing::ms(n * 1000);
    return true;
  }
  return false;
}

Error setOne(std::string_view name, std::string_view value, Timing& t) {
  if (name == "keepCount") {
    int64_t n = 0;
    if (!parseCount(value, n) || n < 1 || n > 127) return Format("bad keepCount: %s", value);
    t.keepCount = static_cast<int>(n);
    return std::nullopt;
  }
  if (name == "setupLimit") {
    int64_t n = 0;
    if (!parseCount(value, n) || n < 1 || n > 65535) return Format("bad setupLimit: %s", value);
    t.setupLimit = static_cast<int>(n);
    return std::nullopt;
  }
  for (const Slot& s : kSlots) {
    if (s.name != name) continue;
    if (!parseDuration(value, t.*s.member)) return Format("bad duration for %s: %s", name, value);
    return std::nullopt;
  }
  return Format("unknown timing: %s", name);
}

}  // namespace

std::string DurationText(Timing::ms d) {
  int64_t n = d.count();
  // 1500 gives "1500ms", not a fraction of seconds, and 0 gives "0s".
  return n % 1000 == 0 ? Format("%ds", n / 1000) : Format("%dms", n);
}

Error ParseTiming(const std::string& text, Timing& out) {
  // Work on a copy, so that an error in a later item leaves out untouched by the earlier ones.
  Timing t = out;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    // Without a comma the count is npos, and substr takes all that is left.
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // Tolerates doubled and trailing commas. When a name is repeated, its last value wins.
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) return Format("bad timing item: %s", item);
    if (Error e = setOne(item.substr(0, eq), item.substr(eq + 1), t)) return e;
  }
  out = t;
  return std::nullopt;
}

}  // namespace kestrune
