// The dispatch of a command line over the tree: the run, which finds the
// command, parses its flags and prints help or the parser's errors, and the
// parser's own `help` and `completion` commands.
#include "platform/cli/parser.h"

#include <algorithm>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/cli/command.h"
#include "platform/cli/completion.h"
#include "platform/cli/quote.h"
#include "platform/error.h"

namespace platform::cli {
namespace {

std::vector<std::function<Status()>>& Initializers() {
  static std::vector<std::function<Status()>> initializers;
  return initializers;
}

}  // namespace

int Parser::Run(Command& root, const std::vector<std::string>& args, std::ostream& out,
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
void Parser::HelpAction(Command& self, const std::vector<std::string>& topic) {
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

void Parser::CompletionAction(Command& self, const std::vector<std::string>&) {
  Command& root = self.Root();
  std::ostream& out = root.out_ != nullptr ? *root.out_ : std::cout;
  std::ostream& err = root.err_ != nullptr ? *root.err_ : std::cerr;
  if (auto script = CompletionScript(root, self.Name())) {
    out << *script;
  } else {
    err << "Error: " + script.error().text + "\n";
  }
}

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
