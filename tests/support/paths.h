// Where the built program and the source tree are. Only paths.cpp is
// compiled with them, so that no other test file carries the clone's
// folder in its compile line: a compiler cache then serves those files to
// a clone in another folder.
#pragma once

#include <string>

namespace testsupport {

const std::string& BinaryPath();
const std::string& SourceDir();

}  // namespace testsupport
