/*
 * Collects variable names under a lock and builds a child's environment from the entries of
 * environ that match none of them. The result points into environ's own strings, so it must be
 * used before the environment is changed.
 */
#include "platform/process/confine.h"

#include <sys/prctl.h>

#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace platform::process {
namespace {

std::mutex& WithheldLock() {
  static std::mutex lock;
  return lock;
}

std::vector<std::string>& Withheld() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

void WithholdFromChildren(std::string name) {
  const std::lock_guard guard(WithheldLock());
  Withheld().push_back(std::move(name));
}

std::vector<char*> ChildEnvironment() {
  const std::lock_guard guard(WithheldLock());
  std::vector<char*> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    bool withheld = false;
    for (const std::string& name : Withheld()) {
      // The '=' check makes the match exact: "KEY" drops "KEY=x" but keeps "KEYS=x".
      if (std::strncmp(*entry, name.c_str(), name.size()) == 0 && (*entry)[name.size()] == '=') {
        withheld = true;
        break;
      }
    }
    if (!withheld) env.push_back(*entry);
  }
  // The null pointer marks the end of the list for posix_spawnp.
  env.push_back(nullptr);
  return env;
}

bool ForbidDumps() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

}  // namespace platform::process
