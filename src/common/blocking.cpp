/*
 * Owns a one-thread pool, created on first call, so submitted work never overlaps.
 */
#include "common/blocking.h"

#include <boost/asio/thread_pool.hpp>

namespace kestrune {

boost::asio::any_io_executor BlockingExecutor() {
  static boost::asio::thread_pool pool(1);
  return pool.get_executor();
}

}  // namespace kestrune
