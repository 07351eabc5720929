#pragma once

#include <chrono>
#include <string_view>

namespace kestrune {

// Standard output never holds anyone up: a terminal nobody reads (a stuck
// pager, Ctrl+S, a pipe into a stalled program) must not stop the tunnels or
// the stop itself. Texts go into a bounded queue that one writer thread
// drains, each text in one write(2) so lines never mix. A text that does not
// fit is dropped; once the terminal takes output again a notice says how
// many lines were lost.
void WriteStdout(std::string_view text);

// Waits until everything queued for standard output is written, at most
// `limit`; for the last words before the process ends.
void FlushStdout(std::chrono::milliseconds limit);

// Written at once, in one write(2); failures are ignored. Only for the few
// texts before an exit.
void WriteStderr(std::string_view text);

}  // namespace kestrune
