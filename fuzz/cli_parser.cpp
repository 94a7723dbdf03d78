// The command-line parser over a tree shaped like the program's: the input
// is the argument list, the arguments separated by NUL bytes. Help, usage
// and errors go to string streams; the actions only record their call.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "unit/cli_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static clitest::DialstowTree tree;
  std::vector<std::string> args;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) args.push_back(current);
  (void)tree.Run(args);
  return 0;
}
