/*
 * Decides which proxy string to store when the console posts one, comparing it with the masked
 * form of the stored value before checking it.
 */
#include "client/proxy_setting.h"

#include "common/error.h"
#include "common/text.h"
#include "net/proxy_url.h"

namespace kestrune {
namespace {

// Why a value typed into the console cannot be stored.
Error refusal(const std::string& value) {
  if (auto parsed = ParseProxyURL(value); !parsed) return parsed.error();
  if (HasMaskedPassword(value)) return "代理密码显示为 ***，改了代理地址或用户名时请重新填写密码";
  return std::nullopt;
}

}  // namespace

Result<std::string> ProxySettingFrom(std::string_view stored, std::string_view posted) {
  std::string value = TrimBlanks(posted);
  // Must come before refusal(), which turns masked passwords away: an unchanged setting would
  // otherwise be refused.
  if (!value.empty() && value == MaskProxyURL(stored)) {
    value = TrimBlanks(stored);
  } else if (Error refused = refusal(value)) {
    return Failure{*refused};
  }
  return Result<std::string>(boost::system::in_place_value, std::move(value));
}

}  // namespace kestrune
