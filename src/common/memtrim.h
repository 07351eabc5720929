#pragma once

namespace kestrune {

// After a burst (thousands of connections, a big reload) the allocator keeps
// the freed memory for reuse, so the process would stay at its peak size for
// good. Work that may have allocated and freed a lot notes it; a periodic
// task then hands the free memory back to the system.

// Something that churned memory happened. Cheap: one atomic increment.
void NoteMemoryChurn();

// Returns free memory to the system when churn was noted since the last
// call that trimmed; true when it trimmed.
bool TrimMemoryAfterChurn();

}  // namespace kestrune
