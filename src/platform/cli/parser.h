// The parser behind Execute, inside the cli part only: finding the command
// that a command line names (parser_find.cpp), parsing its flags
// (parser_flags.cpp), and the run with the parser's own `help` and
// `completion` commands (parser.cpp). A friend of Command and Flag.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli/command.h"
#include "platform/error.h"

namespace platform::cli {

class Parser {
 public:
  struct Found {
    Command* command = nullptr;
    std::vector<std::string> args;  // the arguments without the command names
    std::optional<std::string> error;
  };

  // Finding the command.
  static Found Find(Command& root, std::vector<std::string> args);

  // The flags.
  static void Prepare(Command& command);
  static Status ParseFlags(Command& command, const std::vector<std::string>& args,
                           std::vector<std::string>& positional);
  static Status ParseLongFlag(Command& command, const std::vector<std::string>& args,
                              std::size_t& i);
  static Status ParseShorthands(Command& command, const std::vector<std::string>& args,
                                std::size_t& i);

  // The run and the parser's own commands.
  static int Run(Command& root, const std::vector<std::string>& args, std::ostream& out,
                 std::ostream& err);
  static void HelpAction(Command& self, const std::vector<std::string>& topic);
  static void CompletionAction(Command& self, const std::vector<std::string>&);

 private:
  static void Reset(Flag& flag);
  static Status Set(Flag& flag, const std::string& value);
  static bool ConsumesNext(Command& command, const std::string& arg);
  static std::vector<std::string> StripFlags(Command& command,
                                             const std::vector<std::string>& args);
  static std::vector<std::string> WithoutFirst(Command& command, std::vector<std::string> args,
                                               const std::string& name);
  static Command* Child(Command& command, std::string_view name);
};

}  // namespace platform::cli
