// Keeping a secret inside this process: environment variables that child
// processes are not given, and a switch that makes the process non-dumpable
// (no core file, and /proc/<pid>/environ, mem and maps readable by root
// only) while it holds the secret.
#pragma once

#include <string>
#include <vector>

namespace platform::process {

// Child::Start passes on the environment without the named variables. Call
// before any thread starts children.
void WithholdFromChildren(std::string name);
// The environment a child gets, as NAME=value entries of environ.
std::vector<char*> ChildEnvironment();

// Makes the process non-dumpable; false when the system refuses.
bool ForbidDumps();

}  // namespace platform::process
