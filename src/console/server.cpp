#include "client/client.h"

namespace kestrune {

Error Client::StartLocalWeb() {
  return std::nullopt;
}

}  // namespace kestrune
