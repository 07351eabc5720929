#pragma once

#include <string_view>

namespace kestrune {

// Whether `stream`, a value of JOURNAL_STREAM ("device:inode" in decimal),
// names the file open on `fd`. systemd sets it for a service whose output
// it connects to the journal; an inherited value names another file.
bool IsJournalStream(const char* stream, int fd);

// Whether standard output goes to the journal.
bool StdoutIsJournal();

// The priority prefix the journal reads at the start of a line
// (sd-daemon(3)): "<3>" for ERROR, "<4>" for WARN, "<6>" for OK, INFO and
// any other level.
std::string_view JournalPrefix(std::string_view level);

}  // namespace kestrune
