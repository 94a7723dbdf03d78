// The system's text for an errno value ("No such file or directory"), the
// one wording every failure message in the platform shows.
#pragma once

#include <string>

namespace platform::text {

std::string ErrnoText(int error);

}  // namespace platform::text
