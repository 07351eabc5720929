#pragma once

#include "common/log.h"
#include "json/json_writer.h"

namespace kestrune {

// A log entry as the console serves it.
void ToJson(JsonWriter& w, const LogEntry& e);

}  // namespace kestrune
