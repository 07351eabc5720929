/*
 * Counts churn notes and trims the heap only when the count has moved since the last trim.
 */
#include "common/memtrim.h"

#include <malloc.h>

#include <atomic>
#include <cstdint>

namespace kestrune {
namespace {

std::atomic<uint64_t> churn{0};
std::atomic<uint64_t> trimmedAt{0};

}  // namespace

void NoteMemoryChurn() {
  churn.fetch_add(1, std::memory_order_relaxed);
}

bool TrimMemoryAfterChurn() {
  uint64_t now = churn.load(std::memory_order_relaxed);
  // Swapping in one step lets only one of two callers that read the same count trim.
  if (trimmedAt.exchange(now, std::memory_order_relaxed) == now) return false;
  ::malloc_trim(0);
  return true;
}

}  // namespace kestrune
