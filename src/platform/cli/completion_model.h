// What the completion scripts are made from, shared by the generators of
// each shell: the command tree read into one context per command, and the
// quoting each shell needs.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cli/command.h"

namespace platform::cli::completion {

struct FlagEntry {
  std::string name;
  char shorthand = '\0';
  bool valued = false;
  std::string usage;
  std::vector<std::string> values;  // offered as the flag's value; empty: file names
};

struct Word {
  std::string name;
  std::string usage;
};

// What the scripts know of one command: where it sits, the commands below
// it, the words offered where a command name may stand, and its flags.
struct Context {
  std::string path;               // "" for the root, "completion bash" below it
  std::vector<std::string> cmds;  // names that lead further down
  std::vector<Word> words;        // offered in command position
  std::vector<FlagEntry> flags;   // sorted by name
};

enum class FlagSelection { All, ValuedOnly };

// Every available command of the tree below command, its own context first.
void Collect(Command& command, const std::string& path, std::vector<Context>& contexts);
// The context's flags as the shell types them (--name and -c).
std::vector<std::string> FlagWords(const Context& context, FlagSelection selection);
// Each valued flag's words with the values offered for it.
std::vector<std::pair<std::string, std::vector<std::string>>> ValuedWords(
    const std::vector<Context>& contexts);
std::vector<std::string> Names(const std::vector<Word>& words);
std::string ShellQuote(std::string_view text);
std::string FishQuote(std::string_view text);
std::string PowerShellQuote(std::string_view text);
// The program's name as it may stand in a shell function's name.
std::string Identifier(std::string_view name);

std::string Bash(const std::string& program, const std::vector<Context>& contexts);
std::string Zsh(const std::string& program, const std::vector<Context>& contexts);
std::string Fish(const std::string& program, const std::vector<Context>& contexts);
std::string PowerShell(const std::string& program, const std::vector<Context>& contexts);

}  // namespace platform::cli::completion
