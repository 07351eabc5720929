#pragma once

#include <mutex>

namespace kestrune {

// A mutex that lets the record holding it keep its default copy: a copy gets
// a fresh, unlocked mutex and assignment leaves the target's own mutex as it
// is, so copying a record copies its values and never its lock state.
class CopylessMutex {
 public:
  CopylessMutex() = default;
  CopylessMutex(const CopylessMutex&) {}
  CopylessMutex& operator=(const CopylessMutex&) { return *this; }

  void lock() { mu_.lock(); }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

}  // namespace kestrune
