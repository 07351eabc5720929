/*
 * Decides whether an open descriptor is the journal's stream by comparing device and inode
 * numbers, and maps log levels to line prefixes. A missing or malformed value simply means no.
 */
#include "common/journal.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>

namespace kestrune {
namespace {

// A decimal number that fills all of `text`.
bool parseAll(std::string_view text, uintmax_t& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars stops at the first non-digit, so "12x" parses but fails the end check; overflow
  // shows in ec.
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool IsJournalStream(const char* stream, int fd) {
  if (stream == nullptr) return false;
  std::string_view v(stream);
  size_t colon = v.find(':');
  uintmax_t dev = 0, ino = 0;
  if (colon == std::string_view::npos || !parseAll(v.substr(0, colon), dev) ||
      !parseAll(v.substr(colon + 1), ino)) {
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  // Both must match, since inode numbers are unique only within one device.
  return static_cast<uintmax_t>(st.st_dev) == dev && static_cast<uintmax_t>(st.st_ino) == ino;
}

bool StdoutIsJournal() {
  return IsJournalStream(std::getenv("JOURNAL_STREAM"), 1);
}

std::string_view JournalPrefix(std::string_view level) {
  if (level == "ERROR") return "<3>";
  if (level == "WARN") return "<4>";
  return "<6>";
}

}  // namespace kestrune
