#pragma once

#include <string>

#include "common/error.h"
#include "console/http.h"

namespace kestrune::console {

// The console has no login, hands out the credentials and can change the
// server address, so two kinds of browser attack must be shut out:
//  - DNS rebinding: a foreign name that resolves to this machine. Only Host
//    names that cannot belong to an attacker are accepted: IP literals,
//    localhost and *.localhost, the bind address and the machine's own name
//    (alone or with ".local").
//  - Cross-site requests: a page elsewhere posting to the console. Requests
//    that change something are refused when the browser marks them as
//    cross-site or same-site, or when their Origin is not the console itself.
// Requests without these headers (curl, scripts) pass.
struct BrowserGuard {
  std::string bind;      // the configured bind address
  std::string hostName;  // the machine's host name

  // The refusal text for req, or nothing when it may proceed. `changing`
  // tells whether the route changes state.
  Error check(const Request& req, bool changing) const;

  bool hostAllowed(std::string_view hostHeader) const;
};

bool crossSite(const Request& req);

}  // namespace kestrune::console
