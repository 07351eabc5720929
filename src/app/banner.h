#pragma once

#include <cstdint>
#include <string>

namespace kestrune {

// The start-up banner: the name in large letters, version, data directory,
// configuration path and, on the first run, a note that the template was
// written.
std::string BannerText(const std::string& version, const std::string& dataDir,
                       const std::string& configPath, bool firstRun);
void banner(const std::string& version, const std::string& dataDir, const std::string& configPath,
            bool firstRun);

// What start-up knows about the connection settings, taken once.
struct Readiness {
  bool ready = false;
  std::string reason;  // why not, when not ready
  std::string serverAddr;
  int64_t controlPort = 0;
  std::string clientName;
  std::string proxy;  // as shown, without its password; empty: directly
  bool tls = false;
};

// The report after start-up: where the client connects, or why it cannot
// yet and where to fill in the settings (the file when there is no console).
std::string ReadinessReport(const Readiness& r, bool noWeb, const std::string& configPath);

}  // namespace kestrune
