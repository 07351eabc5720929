#include "client/client.h"

namespace kestrune {

StatusView Client::Status() {
  return {};
}

}  // namespace kestrune
