// Finding the command that a command line names, before any flag is
// parsed, and the suggestions for a mistyped one.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cli/command.h"
#include "platform/cli/parser.h"
#include "platform/text/ascii.h"
#include "platform/text/quote.h"

namespace platform::cli {
namespace {

std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// "\n\nDid you mean this?\n\tload\n" for the commands whose name is within
// two edits of the typed word or begins with it, case ignored.
std::string Suggestions(const Command& command, std::string_view typed) {
  std::vector<std::string> names;
  const std::string wanted = text::Lower(typed);
  for (const Command* child : command.Commands()) {
    if (!child->Available()) continue;
    const std::string name = text::Lower(child->Name());
    if (EditDistance(wanted, name) <= 2 || name.starts_with(wanted)) {
      names.push_back(child->Name());
    }
  }
  if (names.empty()) return "";
  std::sort(names.begin(), names.end());
  std::string text = "\n\nDid you mean this?\n";
  for (const std::string& name : names) text += "\t" + name + "\n";
  return text;
}

}  // namespace

// The command that the words name, the way the parser finds it before any
// flag is parsed: known flags of the command reached so far are passed
// over with their values, and a flag it does not know is taken to carry
// a value unless written as --name=value.
Parser::Found Parser::Find(Command& root, std::vector<std::string> args) {
  Command* command = &root;
  while (true) {
    const std::vector<std::string> words = StripFlags(*command, args);
    if (words.empty()) break;
    Command* next = Child(*command, words.front());
    if (next == nullptr) break;
    args = WithoutFirst(*command, std::move(args), words.front());
    command = next;
  }
  Found found{command, std::move(args), std::nullopt};
  if (command->parent_ == nullptr && !command->children_.empty()) {
    const std::vector<std::string> words = StripFlags(*command, found.args);
    if (!words.empty()) {
      found.error = "unknown command " + text::Quote(words.front()) + " for " +
                    text::Quote(command->CommandPath()) + Suggestions(*command, words.front());
    }
  }
  return found;
}

// Whether the flag that the argument names would take the next argument
// as its value; an unknown flag is assumed to.
bool Parser::ConsumesNext(Command& command, const std::string& arg) {
  if (arg.find('=') != std::string::npos) return false;
  if (arg.starts_with("--")) {
    const Flag* flag = command.LookupFlag(std::string_view(arg).substr(2));
    return flag == nullptr || flag->type_ != FlagType::Bool;
  }
  if (arg.size() == 2 && arg[0] == '-') {
    const Flag* flag = command.LookupShorthand(arg[1]);
    return flag == nullptr || flag->type_ != FlagType::Bool;
  }
  return false;
}

// The arguments that are neither flags nor flags' values, up to "--".
std::vector<std::string> Parser::StripFlags(Command& command,
                                            const std::vector<std::string>& args) {
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    if (ConsumesNext(command, arg)) {
      ++i;
    } else if (!arg.empty() && arg[0] != '-') {
      words.push_back(arg);
    }
  }
  return words;
}

// The arguments without the first appearance of the command name that is
// not a flag's value.
std::vector<std::string> Parser::WithoutFirst(Command& command, std::vector<std::string> args,
                                              const std::string& name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    if (ConsumesNext(command, arg)) {
      ++i;
    } else if (arg == name) {
      args.erase(args.begin() + static_cast<long>(i));
      break;
    }
  }
  return args;
}

// Names match exactly: same case, no abbreviation.
Command* Parser::Child(Command& command, std::string_view name) {
  for (Command* child : command.children_) {
    if (child->Name() == name) return child;
  }
  return nullptr;
}

}  // namespace platform::cli
