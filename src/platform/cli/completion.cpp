#include "platform/cli/completion.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/cli/completion_model.h"
#include "platform/text/split.h"

namespace platform::cli {

namespace completion {

using text::Join;

namespace {

std::vector<Word> OfferedChildren(const Command& command) {
  std::vector<Word> words;
  for (const Command* child : command.Commands()) {
    if (child->Available()) words.push_back({child->Name(), child->Short()});
  }
  std::sort(words.begin(), words.end(),
            [](const Word& a, const Word& b) { return a.name < b.name; });
  return words;
}

void AddFlags(std::vector<FlagEntry>& into, const FlagSet& set) {
  for (const auto& flag : set.All()) {
    const bool known = std::any_of(into.begin(), into.end(),
                                   [&](const FlagEntry& e) { return e.name == flag->Name(); });
    if (!known) {
      into.push_back({flag->Name(), flag->Shorthand(), flag->Type() != FlagType::Bool,
                      flag->Usage(), flag->Completions()});
    }
  }
}

}  // namespace

void Collect(Command& command, const std::string& path, std::vector<Context>& contexts) {
  command.LookupFlag("help");  // makes sure the parser's `help` flag is defined
  Context context;
  context.path = path;
  context.words = OfferedChildren(command);
  for (const Word& word : context.words) context.cmds.push_back(word.name);
  // The parser's `help` command takes the name of a command of the root.
  if (command.Name() == "help" && command.Parent() != nullptr &&
      command.Parent()->Parent() == nullptr && command.Commands().empty()) {
    context.words = OfferedChildren(*command.Parent());
  }
  AddFlags(context.flags, command.Flags());
  for (Command* level = &command; level != nullptr; level = level->Parent()) {
    AddFlags(context.flags, level->PersistentFlags());
  }
  std::sort(context.flags.begin(), context.flags.end(),
            [](const FlagEntry& a, const FlagEntry& b) { return a.name < b.name; });
  contexts.push_back(std::move(context));
  for (Command* child : command.Commands()) {
    if (child->Available())
      Collect(*child, path.empty() ? child->Name() : path + " " + child->Name(), contexts);
  }
}

// Which flags a word list holds: all of them, or only those that take a
// value (after which the next word is the value, not a command).

std::vector<std::string> FlagWords(const Context& context, FlagSelection selection) {
  std::vector<std::string> words;
  for (const FlagEntry& flag : context.flags) {
    if (selection == FlagSelection::ValuedOnly && !flag.valued) continue;
    words.push_back("--" + flag.name);
    if (flag.shorthand != '\0') words.push_back(std::string("-") + flag.shorthand);
  }
  return words;
}

// Every flag word (--name, -x) that has values of its own, with them. A
// name means the same flag wherever it is accepted, so one table serves
// every command.
std::vector<std::pair<std::string, std::vector<std::string>>> ValuedWords(
    const std::vector<Context>& contexts) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  auto add = [&](std::string word, const std::vector<std::string>& values) {
    for (const auto& known : out) {
      if (known.first == word) return;
    }
    out.emplace_back(std::move(word), values);
  };
  for (const Context& c : contexts) {
    for (const FlagEntry& f : c.flags) {
      if (f.values.empty()) continue;
      add("--" + f.name, f.values);
      if (f.shorthand != '\0') add(std::string("-") + f.shorthand, f.values);
    }
  }
  return out;
}

std::vector<std::string> Names(const std::vector<Word>& words) {
  std::vector<std::string> names;
  for (const Word& word : words) names.push_back(word.name);
  return names;
}

// 'text' for POSIX shells.
std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// 'text' for fish, where \ and ' are escaped inside single quotes.
std::string FishQuote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// 'text' for PowerShell, where ' is doubled inside single quotes.
std::string PowerShellQuote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// A name usable inside shell function names.
std::string Identifier(std::string_view name) {
  std::string out;
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += plain ? c : '_';
  }
  return out;
}

}  // namespace completion

Result<std::string> CompletionScript(Command& command, std::string_view shell) {
  using namespace completion;
  Command& root = command.Root();
  std::vector<Context> contexts;
  Collect(root, "", contexts);
  const std::string program = root.Name();
  if (shell == "bash") return Bash(program, contexts);
  if (shell == "zsh") return Zsh(program, contexts);
  if (shell == "fish") return Fish(program, contexts);
  if (shell == "powershell") return PowerShell(program, contexts);
  return Fail("no completion script for the shell " + std::string(shell));
}

}  // namespace platform::cli
