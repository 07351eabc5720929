#include "common/log.h"

namespace kestrune {

Logger::Logger(const std::string&, int capacity) : cap_(capacity), console_(true) {}
Logger::~Logger() = default;
void Logger::log(std::string_view, std::string) {}
std::pair<std::vector<LogEntry>, int64_t> Logger::Snapshot(int64_t, int) {
  return {};
}
std::shared_ptr<Logger> NewLogger(const std::string& dir, int capacity) {
  return std::make_shared<Logger>(dir, capacity);
}

}  // namespace kestrune
