/*
 * Writes seq, time, level and msg, in that order, as one object.
 */
#include "console/log_json.h"

namespace kestrune {

void ToJson(JsonWriter& w, const LogEntry& e) {
  w.beginObject();
  w.field("seq", e.Seq);
  w.field("time", e.Time);
  w.field("level", e.Level);
  w.field("msg", e.Msg);
  w.endObject();
}

}  // namespace kestrune
