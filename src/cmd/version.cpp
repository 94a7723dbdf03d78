#include "cmd/version.h"

// A build that compiles this file outside src/cmd (the command-line fuzzer)
// has no versions to give.
#ifndef DIALSTOW_VERSION
#define DIALSTOW_VERSION "unknown"
#define DIALSTOW_MARIADB_VERSION "unknown"
#define DIALSTOW_MICROHTTPD_VERSION "unknown"
#define DIALSTOW_SYSTEMD_VERSION "unknown"
#define DIALSTOW_RE2_VERSION "unknown"
#define DIALSTOW_YAML_CPP_VERSION "unknown"
#define DIALSTOW_NLOHMANN_JSON_VERSION "unknown"
#define DIALSTOW_TOMLPP_VERSION "unknown"
#endif

namespace dialstow::cmd {

// The versions come from the build (src/cmd/CMakeLists.txt): the ones the
// program was compiled against, which is what a bug report needs first.
std::string ProgramVersion() { return DIALSTOW_VERSION; }

std::string VersionText() {
  std::string out = "dialstow " DIALSTOW_VERSION "\n";
  out += "MariaDB Connector/C " DIALSTOW_MARIADB_VERSION "\n";
  out += "libmicrohttpd " DIALSTOW_MICROHTTPD_VERSION "\n";
  out += "libsystemd " DIALSTOW_SYSTEMD_VERSION "\n";
  out += "RE2 " DIALSTOW_RE2_VERSION "\n";
  out += "yaml-cpp " DIALSTOW_YAML_CPP_VERSION "\n";
  out += "nlohmann_json " DIALSTOW_NLOHMANN_JSON_VERSION "\n";
  out += "toml++ " DIALSTOW_TOMLPP_VERSION "\n";
  return out;
}

}  // namespace dialstow::cmd
