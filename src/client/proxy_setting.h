#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace kestrune {

// The proxy to store when the console sends `posted` while `stored` is in
// force. The console only ever sees the stored value masked, so that form
// sent back means "keep it" and keeps the password. Otherwise the value,
// trimmed, once it is a proxy address or blank (directly); a refusal for a
// malformed one, and for a masked password beside a changed address, which
// would otherwise store the mask as the password.
Result<std::string> ProxySettingFrom(std::string_view stored, std::string_view posted);

}  // namespace kestrune
