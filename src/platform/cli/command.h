// A generic command tree with subcommands, persistent and local flags,
// generated help and usage texts, the parser's own `help` and `completion`
// commands, and its error messages. Knows nothing of the program it serves.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform::cli {

enum class FlagType { String, Int, Bool };

class Flag {
 public:
  const std::string& Name() const { return name_; }
  char Shorthand() const { return shorthand_; }  // '\0': none
  FlagType Type() const { return type_; }
  const std::string& Usage() const { return usage_; }
  // True when the flag was given on the command line of this run, even
  // with its default value.
  bool Changed() const { return changed_; }
  // The current value and the default, as text ("10" for an int flag).
  std::string ValueText() const;
  std::string DefaultText() const;
  std::int64_t IntValue() const { return int_value_; }
  std::int64_t IntDefault() const { return int_default_; }
  const std::string& StringValue() const { return string_value_; }
  const std::string& StringDefault() const { return string_default_; }
  bool BoolValue() const { return bool_value_; }
  bool BoolDefault() const { return bool_default_; }
  // The values a shell's completion offers for the flag; empty leaves the
  // value to the shell's own completion (file names). The parser itself
  // accepts any value: checking it is the program's business.
  const std::vector<std::string>& Completions() const { return completions_; }
  Flag& OfferValues(std::vector<std::string> values) {
    completions_ = std::move(values);
    return *this;
  }
  // What a value must be, in plain words ("a whole number of seconds"):
  // the message that refuses a value says it after the reader's own
  // description of the fault. Empty: the description alone.
  const std::string& Expects() const { return expects_; }
  Flag& Expects(std::string words) {
    expects_ = std::move(words);
    return *this;
  }

 private:
  friend class FlagSet;
  friend class Command;
  friend class Parser;
  std::string name_;
  char shorthand_ = '\0';
  FlagType type_ = FlagType::String;
  std::string usage_;
  std::string string_value_, string_default_;
  std::int64_t int_value_ = 0, int_default_ = 0;
  bool bool_value_ = false, bool_default_ = false;
  bool changed_ = false;
  std::vector<std::string> completions_;
  std::string expects_;
  std::string* string_target_ = nullptr;
  std::int64_t* int_target_ = nullptr;
  bool* bool_target_ = nullptr;
};

class FlagSet {
 public:
  // The target, when given, receives the default now and the parsed value later.
  // Defining a name twice keeps the first definition and returns it.
  Flag& String(std::string name, char shorthand, std::string default_value, std::string usage,
               std::string* target = nullptr);
  Flag& Int(std::string name, char shorthand, std::int64_t default_value, std::string usage,
            std::int64_t* target = nullptr);
  Flag& Bool(std::string name, char shorthand, bool default_value, std::string usage,
             bool* target = nullptr);
  Flag* Lookup(std::string_view name);
  const Flag* Lookup(std::string_view name) const;
  Flag* LookupShorthand(char shorthand);
  const std::vector<std::unique_ptr<Flag>>& All() const { return flags_; }

 private:
  Flag& Add(std::string name, char shorthand, FlagType type, std::string usage);
  std::vector<std::unique_ptr<Flag>> flags_;
};

class Command {
 public:
  using Action = std::function<void(Command& command, const std::vector<std::string>& args)>;

  Command(std::string use, std::string short_help, std::string long_help, Action action = nullptr);

  const std::string& Use() const { return use_; }
  std::string Name() const;         // first word of the use line
  std::string CommandPath() const;  // "dialstow list"
  std::string UseLine() const;      // "dialstow list [flags]"
  const std::string& Short() const { return short_; }
  const std::string& Long() const { return long_; }
  bool Runnable() const { return static_cast<bool>(action_); }
  // Listed in help, suggested and completed: the command has an action,
  // leads to one that has, or is the parser's `help`.
  bool Available() const;
  bool HasAvailableCommands() const;
  Command* Parent() const { return parent_; }
  Command& Root();
  const std::vector<Command*>& Commands() const { return children_; }

  // The child is not owned; it must outlive the tree, and a command must
  // not be moved once it is part of a tree.
  void AddCommand(Command& child);

  FlagSet& PersistentFlags() { return persistent_; }
  FlagSet& Flags() { return local_; }
  // A flag this command accepts: its own, its persistent ones, or an
  // ancestor's persistent ones (the nearest definition of a name wins).
  Flag* LookupFlag(std::string_view name);
  Flag* LookupShorthand(char shorthand);

  // Help text (long help or short help, a blank line, usage text) and the
  // usage text alone, as printed. Both include the parser's own `help`
  // flag and, for the root, its own `help` and `completion` commands.
  std::string HelpText();
  std::string UsageText();

  // A function this tree runs after the arguments are parsed and right
  // before the chosen command's action, after the process-wide ones of
  // platform::cli::OnInitialize. Lets a program keep what its initializer
  // fills in the same scope as the tree. Call it on the root.
  void OnInitialize(std::function<Status()> initializer);

  // Gives this command (the root) a `version` flag, -v unless taken, that
  // prints text on the output and ends the run with success; --help still
  // wins over it.
  void SetVersion(std::string text);

 private:
  friend class Parser;
  void EnsureHelpFlag();
  void EnsureParserCommands();
  std::string use_, short_, long_;
  Action action_;
  Command* parent_ = nullptr;
  std::vector<Command*> children_;
  FlagSet persistent_, local_;
  // The parser's own commands, owned by the root they were added to.
  std::vector<std::unique_ptr<Command>> owned_;
  bool parser_commands_added_ = false;
  std::string version_;
  std::vector<std::function<Status()>> initializers_;
  // Where the parser's own commands write during a run (set on the root).
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  // Set by a parser command (help) that refused its words during the run.
  bool refused_ = false;
};

// Functions run, in order of registration, after the arguments are parsed
// and right before the chosen command's action. The first that fails ends
// the run with its text on an "Error: " line and status 1; neither later
// initializers nor the action run.
void OnInitialize(std::function<Status()> initializer);

// Runs the tree on the arguments (without the program name). Adds the
// parser's own `help` and `completion` commands to the root on first use.
// Every flag of the tree starts the run at its default and not changed.
// Help goes to out; errors and usage texts to err. Returns 0 when the run
// succeeded (help printed, or an action ran) and 1 on a parser failure,
// `help` with words that name no command included.
[[nodiscard]] int Execute(Command& root, const std::vector<std::string>& args, std::ostream& out,
                          std::ostream& err);

}  // namespace platform::cli
