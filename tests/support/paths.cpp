/*
 * Hands out the two compile-time paths as strings built on first call and kept until the process
 * ends.
 */
#include "support/paths.h"

namespace testsupport {

const std::string& BinaryPath() {
  static const std::string path = DIALSTOW_BINARY;
  return path;
}

const std::string& SourceDir() {
  static const std::string path = DIALSTOW_SOURCE_DIR;
  return path;
}

}  // namespace testsupport
