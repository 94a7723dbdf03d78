// The dispatch of a command line over the tree: finding the command, parsing
// its flags, and printing help or the parser's errors.
#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/cli/command.h"
#include "platform/cli/completion.h"
#include "platform/cli/quote.h"
#include "platform/error.h"
#include "platform/text/ascii.h"
#include "platform/text/number.h"
#include "platform/text/quote.h"

namespace platform::cli {
namespace {

std::vector<std::function<Status()>>& Initializers() {
  static std::vector<std::function<Status()>> initializers;
  return initializers;
}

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

std::string FlagTitle(const Flag& flag) {
  return flag.Shorthand() != '\0' ? std::string("-") + flag.Shorthand() + ", --" + flag.Name()
                                  : "--" + flag.Name();
}

}  // namespace

class Parser {
 public:
  struct Found {
    Command* command = nullptr;
    std::vector<std::string> args;  // the arguments without the command names
    std::optional<std::string> error;
  };

  // Every command's `help` flag, and every flag at its default, unchanged.
  static void Prepare(Command& command) {
    command.EnsureHelpFlag();
    for (FlagSet* set : {&command.local_, &command.persistent_}) {
      for (const auto& flag : set->All()) Reset(*flag);
    }
    for (Command* child : command.children_) Prepare(*child);
  }

  // The command that the words name, the way the parser finds it before any
  // flag is parsed: known flags of the command reached so far are passed
  // over with their values, and a flag it does not know is taken to carry
  // a value unless written as --name=value.
  static Found Find(Command& root, std::vector<std::string> args) {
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

  // Parses the command's flags; what is not a flag or a flag's value goes
  // to positional, and so does everything after "--".
  static Status ParseFlags(Command& command, const std::vector<std::string>& args,
                           std::vector<std::string>& positional) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& arg = args[i];
      if (arg.size() < 2 || arg[0] != '-') {
        positional.push_back(arg);
        continue;
      }
      if (arg == "--") {
        positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
        break;
      }
      auto parsed =
          arg[1] == '-' ? ParseLongFlag(command, args, i) : ParseShorthands(command, args, i);
      if (!parsed) return parsed;
    }
    return {};
  }

  // --name, --name=value or --name value; i moves on past a value taken
  // from the next argument.
  static Status ParseLongFlag(Command& command, const std::vector<std::string>& args,
                              std::size_t& i) {
    const std::string& arg = args[i];
    std::string name = arg.substr(2);
    if (name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + arg);
    std::optional<std::string> value;
    if (const auto equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    Flag* flag = command.LookupFlag(name);
    if (flag == nullptr) return Fail("unknown flag: --" + name);
    if (!value) {
      if (flag->type_ == FlagType::Bool) {
        value = "true";
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return Fail("flag needs an argument: " + arg);
      }
    }
    return Set(*flag, *value);
  }

  // One or more shorthand letters: -h, -hc value, -cvalue, -c=value; i
  // moves on past a value taken from the next argument.
  static Status ParseShorthands(Command& command, const std::vector<std::string>& args,
                                std::size_t& i) {
    std::string shorthands = args[i].substr(1);
    while (!shorthands.empty()) {
      const char letter = shorthands[0];
      Flag* flag = command.LookupShorthand(letter);
      if (flag == nullptr) {
        return Fail("unknown shorthand flag: " + QuoteRune(static_cast<unsigned char>(letter)) +
                    " in -" + shorthands);
      }
      std::string value;
      if (shorthands.size() > 2 && shorthands[1] == '=') {
        value = shorthands.substr(2);
        shorthands.clear();
      } else if (flag->type_ == FlagType::Bool) {
        value = "true";
        shorthands.erase(0, 1);
      } else if (shorthands.size() > 1) {
        value = shorthands.substr(1);
        shorthands.clear();
      } else if (i + 1 < args.size()) {
        value = args[++i];
        shorthands.clear();
      } else {
        return Fail("flag needs an argument: " + QuoteRune(static_cast<unsigned char>(letter)) +
                    " in -" + shorthands);
      }
      if (auto set = Set(*flag, value); !set) return set;
    }
    return {};
  }

  static int Run(Command& root, const std::vector<std::string>& args, std::ostream& out,
                 std::ostream& err) {
    root.EnsureParserCommands();
    Prepare(root);
    // The parser's own commands write where this run writes.
    struct Streams {
      Command& root;
      ~Streams() { root.out_ = root.err_ = nullptr; }
    } streams{root};
    root.out_ = &out;
    root.err_ = &err;
    root.refused_ = false;

    Found found = Find(root, args);
    Command& command = *found.command;
    if (found.error) {
      // Each message is built whole and written in one piece.
      err << "Error: " + *found.error + "\n" + "Run '" + command.CommandPath() +
                 " --help' for usage.\n";
      return 1;
    }
    std::vector<std::string> positional;
    if (auto parsed = ParseFlags(command, found.args, positional); !parsed) {
      err << "Error: " + parsed.error().text + "\n" + command.UsageText() + "\n";
      return 1;
    }
    const Flag* help = command.LookupFlag("help");
    const bool helpAsked = help != nullptr && help->bool_value_;
    if (!helpAsked && command.parent_ == nullptr && !command.version_.empty()) {
      const Flag* version = command.local_.Lookup("version");
      if (version != nullptr && version->bool_value_) {
        out << command.version_;
        return 0;
      }
    }
    if (helpAsked || !command.Runnable()) {
      out << command.HelpText();
      return 0;
    }
    // A setting that cannot be used stops the run before the action, in one
    // line, like a bad flag value but without the usage: the command line
    // itself was fine.
    for (const auto* list : {&Initializers(), &root.initializers_}) {
      for (const auto& initializer : *list) {
        if (auto ready = initializer(); !ready) {
          err << "Error: " + ready.error().text + "\n";
          return 1;
        }
      }
    }
    command.action_(command, positional);
    return root.refused_ ? 1 : 0;
  }

  // The parser's `help` command: the help of the command that its words
  // name, or a complaint and the root's usage when they name none.
  static void HelpAction(Command& self, const std::vector<std::string>& topic) {
    Command& root = self.Root();
    std::ostream& out = root.out_ != nullptr ? *root.out_ : std::cout;
    std::ostream& err = root.err_ != nullptr ? *root.err_ : std::cerr;
    const Found found = Find(root, topic);
    if (found.error) {
      std::string words;
      for (const std::string& word : topic) {
        if (!words.empty()) words += ' ';
        words += BackquoteOrQuote(word);
      }
      err << "Unknown help topic [" + words + "]\n" + root.UsageText();
      // A script that asks for help on a mistyped command learns it failed.
      root.refused_ = true;
      return;
    }
    out << found.command->HelpText();
  }

  static void CompletionAction(Command& self, const std::vector<std::string>&) {
    Command& root = self.Root();
    std::ostream& out = root.out_ != nullptr ? *root.out_ : std::cout;
    std::ostream& err = root.err_ != nullptr ? *root.err_ : std::cerr;
    if (auto script = CompletionScript(root, self.Name())) {
      out << *script;
    } else {
      err << "Error: " + script.error().text + "\n";
    }
  }

 private:
  static void Reset(Flag& flag) {
    flag.changed_ = false;
    flag.string_value_ = flag.string_default_;
    flag.int_value_ = flag.int_default_;
    flag.bool_value_ = flag.bool_default_;
    if (flag.string_target_ != nullptr) *flag.string_target_ = flag.string_default_;
    if (flag.int_target_ != nullptr) *flag.int_target_ = flag.int_default_;
    if (flag.bool_target_ != nullptr) *flag.bool_target_ = flag.bool_default_;
  }

  static Status Set(Flag& flag, const std::string& value) {
    const auto invalid = [&](const Error& fault) {
      return Fail("invalid argument " + text::Quote(value) + " for " +
                  text::Quote(FlagTitle(flag)) + " flag: " + fault.text +
                  (flag.expects_.empty() ? "" : " (" + flag.expects_ + " was expected)"));
    };
    switch (flag.type_) {
      case FlagType::String:
        flag.string_value_ = value;
        if (flag.string_target_ != nullptr) *flag.string_target_ = value;
        break;
      case FlagType::Int: {
        const auto number = text::ParseInt(value);
        if (!number) return invalid(number.error());
        flag.int_value_ = *number;
        if (flag.int_target_ != nullptr) *flag.int_target_ = *number;
        break;
      }
      case FlagType::Bool: {
        const auto on = text::ParseBool(value);
        if (!on) return invalid(on.error());
        flag.bool_value_ = *on;
        if (flag.bool_target_ != nullptr) *flag.bool_target_ = *on;
        break;
      }
    }
    flag.changed_ = true;
    return {};
  }

  // Whether the flag that the argument names would take the next argument
  // as its value; an unknown flag is assumed to.
  static bool ConsumesNext(Command& command, const std::string& arg) {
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
  static std::vector<std::string> StripFlags(Command& command,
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
  static std::vector<std::string> WithoutFirst(Command& command, std::vector<std::string> args,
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
  static Command* Child(Command& command, std::string_view name) {
    for (Command* child : command.children_) {
      if (child->Name() == name) return child;
    }
    return nullptr;
  }
};

void Command::EnsureParserCommands() {
  if (parser_commands_added_ || parent_ != nullptr || children_.empty()) return;
  parser_commands_added_ = true;
  const auto has_child = [&](std::string_view name) {
    return std::any_of(children_.begin(), children_.end(),
                       [&](const Command* child) { return child->Name() == name; });
  };
  if (!has_child("help")) {
    owned_.push_back(std::make_unique<Command>("help [command]", "Help about any command", "",
                                               &Parser::HelpAction));
    AddCommand(*owned_.back());
  }
  if (!has_child("completion")) {
    owned_.push_back(std::make_unique<Command>(
        "completion", "Generate the autocompletion script for the specified shell", ""));
    Command& completion = *owned_.back();
    AddCommand(completion);
    const std::string program = Name();
    struct Shell {
      std::string name, title, now, always;
    };
    const Shell shells[] = {
        {"bash", "bash", "source <(" + program + " completion bash)",
         "save its output as /etc/bash_completion.d/" + program},
        {"zsh", "zsh", "source <(" + program + " completion zsh)",
         "save its output as _" + program + " in a folder of $fpath"},
        {"fish", "fish", program + " completion fish | source",
         "save its output as ~/.config/fish/completions/" + program + ".fish"},
        {"powershell", "PowerShell",
         program + " completion powershell | Out-String | Invoke-Expression",
         "add the line above to your PowerShell profile"},
    };
    for (const Shell& shell : shells) {
      owned_.push_back(std::make_unique<Command>(
          shell.name, "Generate the autocompletion script for " + shell.name,
          "Generate the autocompletion script for " + program + " for the " + shell.title +
              " shell.\n\nTo load completions in the current shell session:\n\n\t" + shell.now +
              "\n\nTo load completions for every new session, " + shell.always + ".\n",
          &Parser::CompletionAction));
      completion.AddCommand(*owned_.back());
    }
  }
}

void OnInitialize(std::function<Status()> initializer) {
  Initializers().push_back(std::move(initializer));
}

int Execute(Command& root, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err) {
  return Parser::Run(root.Root(), args, out, err);
}

}  // namespace platform::cli
