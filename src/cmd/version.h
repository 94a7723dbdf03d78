// The program's version and the versions of the libraries it was built
// with, as `--version` and `dialstow version` print them.
#pragma once

#include <string>

namespace dialstow::cmd {

// "dialstow <version>\n", then one line per library: "<name> <version>\n".
std::string VersionText();

// The program's own version alone, as the metrics' build information gives it.
std::string ProgramVersion();

}  // namespace dialstow::cmd
