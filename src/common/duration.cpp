/*
 * Splits seconds into units and prints from the largest nonzero one; negative input counts as
 * zero.
 */
#include "common/duration.h"

#include "common/strfmt.h"

namespace kestrune {

std::string Duration(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  // 93784 splits into 1, 2, 3 and 4; the day form drops the 4.
  int64_t days = seconds / 86400, hours = seconds % 86400 / 3600;
  int64_t minutes = seconds % 3600 / 60, secs = seconds % 60;
  if (days > 0) return Format("%d天%d小时%d分", days, hours, minutes);
  if (hours > 0) return Format("%d小时%d分", hours, minutes);
  if (minutes > 0) return Format("%d分%d秒", minutes, secs);
  return Format("%d秒", secs);
}

}  // namespace kestrune
