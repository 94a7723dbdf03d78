/*
 * Holds the flags and commands of a command tree and renders their help and usage texts. A command
 * looks a flag up in its local set first, then in the persistent sets from itself up to the root,
 * so the nearest definition wins; the usage text follows the same order when it splits own flags
 * from inherited ones. The `help` flag is added on demand by lookups and by the usage text, which
 * is why these methods are not const. Parents and children are linked by plain pointers, walked
 * upwards for paths and flags and downwards for availability.
 */
#include "platform/cli/command.h"

#include <algorithm>
#include <string>
#include <utility>

#include "platform/cli/quote.h"
#include "platform/text/quote.h"

namespace platform::cli {
namespace {

std::string BoolText(bool value) { return value ? "true" : "false"; }

// Width that child names are padded to in the command list.
constexpr std::size_t kMinNamePadding = 11;

// The first flag of a name stays and later ones are skipped, so callers pass the nearest set
// first. The pointers remain owned by their sets.
void AddUnique(std::vector<Flag*>& into, const FlagSet& set) {
  for (const auto& flag : set.All()) {
    const bool known = std::any_of(into.begin(), into.end(),
                                   [&](const Flag* f) { return f->Name() == flag->Name(); });
    if (!known) into.push_back(flag.get());
  }
}

// A bool flag has no type word: FlagBlock then leaves the left part at the bare name.
std::string TypeName(const Flag& flag) {
  switch (flag.Type()) {
    case FlagType::String:
      return "string";
    case FlagType::Int:
      return "int";
    case FlagType::Bool:
      return "";
  }
  return "";
}

// " (default ...)" unless the default is the type's zero value.
std::string DefaultNote(const Flag& flag) {
  // An int default of 10 gives " (default 10)", while 0, an empty string and false give nothing.
  switch (flag.Type()) {
    case FlagType::String:
      return flag.StringDefault().empty() ? ""
                                          : " (default " + text::Quote(flag.StringDefault()) + ")";
    case FlagType::Int:
      return flag.IntDefault() == 0 ? "" : " (default " + std::to_string(flag.IntDefault()) + ")";
    case FlagType::Bool:
      return flag.BoolDefault() ? " (default true)" : "";
  }
  return "";
}

// One line per flag, sorted by name, help texts aligned three blanks after
// the longest left part; no line break after the last line.
std::string FlagBlock(std::vector<Flag*> flags) {
  // Sorting comes first because lefts is filled in this order and later read by the same index.
  // The vector is a copy, so the caller's order is untouched.
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->Name() < b->Name(); });
  std::vector<std::string> lefts;
  std::size_t widest = 0;
  for (const Flag* flag : flags) {
    // Six blanks stand in for "  -x, ", so long names line up with or without a shorthand.
    std::string left = flag->Shorthand() != '\0'
                           ? std::string("  -") + flag->Shorthand() + ", --" + flag->Name()
                           : "      --" + flag->Name();
    const std::string type = TypeName(*flag);
    if (!type.empty()) left += " " + type;
    widest = std::max(widest, left.size());
    lefts.push_back(std::move(left));
  }
  std::string block;
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (i > 0) block += '\n';
    block += lefts[i];
    // With widest 20, "  -h, --help" (12 characters) gets 20 - 12 + 3 = 11 blanks. The subtraction
    // cannot wrap, as widest is the maximum of these sizes.
    block.append(widest - lefts[i].size() + 3, ' ');
    block += flags[i]->Usage();
    block += DefaultNote(*flags[i]);
  }
  // A last flag without usage text or default note would otherwise end the block in padding.
  return std::string(TrimRightSpace(block));
}

}  // namespace

// --- Flag -------------------------------------------------------------------

std::string Flag::ValueText() const {
  switch (type_) {
    case FlagType::String:
      return string_value_;
    case FlagType::Int:
      return std::to_string(int_value_);
    case FlagType::Bool:
      return BoolText(bool_value_);
  }
  return "";
}

std::string Flag::DefaultText() const {
  switch (type_) {
    case FlagType::String:
      return string_default_;
    case FlagType::Int:
      return std::to_string(int_default_);
    case FlagType::Bool:
      return BoolText(bool_default_);
  }
  return "";
}

// --- FlagSet ----------------------------------------------------------------

Flag& FlagSet::Add(std::string name, char shorthand, FlagType type, std::string usage) {
  // Each flag has its own heap object, so references handed out stay valid when flags_ grows.
  // Duplicate names are not checked here; the callers do that first.
  auto flag = std::make_unique<Flag>();
  flag->name_ = std::move(name);
  flag->shorthand_ = shorthand;
  flag->type_ = type;
  flag->usage_ = std::move(usage);
  flags_.push_back(std::move(flag));
  return *flags_.back();
}

Flag& FlagSet::String(std::string name, char shorthand, std::string default_value,
                      std::string usage, std::string* target) {
  // For a known name all other arguments are ignored: the new target is neither stored nor
  // written.
  if (Flag* existing = Lookup(name)) return *existing;
  Flag& flag = Add(std::move(name), shorthand, FlagType::String, std::move(usage));
  // Runs from right to left: the text is moved into the value, then copied into the default.
  flag.string_default_ = flag.string_value_ = std::move(default_value);
  flag.string_target_ = target;
  // Reads the stored default, since default_value has been moved from by now.
  if (target != nullptr) *target = flag.string_default_;
  return flag;
}

Flag& FlagSet::Int(std::string name, char shorthand, std::int64_t default_value, std::string usage,
                   std::int64_t* target) {
  if (Flag* existing = Lookup(name)) return *existing;
  Flag& flag = Add(std::move(name), shorthand, FlagType::Int, std::move(usage));
  flag.int_default_ = flag.int_value_ = default_value;
  flag.int_target_ = target;
  if (target != nullptr) *target = default_value;
  return flag;
}

Flag& FlagSet::Bool(std::string name, char shorthand, bool default_value, std::string usage,
                    bool* target) {
  if (Flag* existing = Lookup(name)) return *existing;
  Flag& flag = Add(std::move(name), shorthand, FlagType::Bool, std::move(usage));
  flag.bool_default_ = flag.bool_value_ = default_value;
  flag.bool_target_ = target;
  if (target != nullptr) *target = default_value;
  return flag;
}

Flag* FlagSet::Lookup(std::string_view name) {
  for (auto& flag : flags_) {
    if (flag->name_ == name) return flag.get();
  }
  return nullptr;
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& flag : flags_) {
    if (flag->name_ == name) return flag.get();
  }
  return nullptr;
}

Flag* FlagSet::LookupShorthand(char shorthand) {
  // '\0' marks a flag without a shorthand; unguarded, the search would return the first such flag.
  if (shorthand == '\0') return nullptr;
  for (auto& flag : flags_) {
    if (flag->shorthand_ == shorthand) return flag.get();
  }
  return nullptr;
}

// --- Command ----------------------------------------------------------------

Command::Command(std::string use, std::string short_help, std::string long_help, Action action)
    : use_(std::move(use)),
      short_(std::move(short_help)),
      long_(std::move(long_help)),
      action_(std::move(action)) {}

// Without a blank, find gives npos and substr returns the whole use line.
std::string Command::Name() const { return use_.substr(0, use_.find(' ')); }

std::string Command::CommandPath() const {
  return parent_ != nullptr ? parent_->CommandPath() + " " + Name() : Name();
}

std::string Command::UseLine() const {
  std::string line = parent_ != nullptr ? parent_->CommandPath() + " " + use_ : use_;
  // Every command has at least the `help` flag.
  if (line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

bool Command::Available() const { return Runnable() || Name() == "help" || HasAvailableCommands(); }

// Recurses through Available, so a command without an action counts as soon as something below it
// is available.
bool Command::HasAvailableCommands() const {
  return std::any_of(children_.begin(), children_.end(),
                     [](const Command* child) { return child->Available(); });
}

Command& Command::Root() {
  Command* command = this;
  while (command->parent_ != nullptr) command = command->parent_;
  return *command;
}

void Command::AddCommand(Command& child) {
  // A command that is its own parent would make every walk to the root endless.
  if (&child == this) return;
  child.parent_ = this;
  children_.push_back(&child);
}

void Command::OnInitialize(std::function<Status()> initializer) {
  initializers_.push_back(std::move(initializer));
}

void Command::SetVersion(std::string text) {
  version_ = std::move(text);
  // A second call replaces only the text; the flag is defined once.
  if (local_.Lookup("version") != nullptr) return;
  // The lookup covers ancestors too. A program flag that wants -v must be defined before this call
  // to be seen here.
  const bool v_taken = LookupShorthand('v') != nullptr;
  local_.Bool("version", v_taken ? '\0' : 'v', false, "version for " + Name());
}

Flag* Command::LookupFlag(std::string_view name) {
  // Defines the flag first, so that "help" is found even on a command nobody has used yet.
  EnsureHelpFlag();
  if (Flag* flag = local_.Lookup(name)) return flag;
  // Starts at this command, so its own persistent flags come before those of its ancestors.
  for (Command* command = this; command != nullptr; command = command->parent_) {
    if (Flag* flag = command->persistent_.Lookup(name)) return flag;
  }
  return nullptr;
}

Flag* Command::LookupShorthand(char shorthand) {
  EnsureHelpFlag();
  if (Flag* flag = local_.LookupShorthand(shorthand)) return flag;
  for (Command* command = this; command != nullptr; command = command->parent_) {
    if (Flag* flag = command->persistent_.LookupShorthand(shorthand)) return flag;
  }
  return nullptr;
}

void Command::EnsureHelpFlag() {
  // Walks the sets directly, because LookupFlag and LookupShorthand call this method and would
  // recurse without end.
  const auto defined = [&](auto&& lookup) {
    if (lookup(local_)) return true;
    for (Command* command = this; command != nullptr; command = command->parent_) {
      if (lookup(command->persistent_)) return true;
    }
    return false;
  };
  // Keeps a `help` flag the program defined itself, and makes repeated calls harmless.
  if (defined([](FlagSet& set) { return set.Lookup("help") != nullptr; })) return;
  const bool h_taken = defined([](FlagSet& set) { return set.LookupShorthand('h') != nullptr; });
  local_.Bool("help", h_taken ? '\0' : 'h', false, "help for " + Name());
}

std::string Command::UsageText() {
  // Must precede HasAvailableCommands: it can add children to the root, which the command list
  // below has to include.
  Root().EnsureParserCommands();
  EnsureHelpFlag();
  const bool has_children = HasAvailableCommands();

  std::string text = "Usage:";
  if (Runnable()) text += "\n  " + UseLine();
  if (has_children) text += "\n  " + CommandPath() + " [command]";

  if (has_children) {
    std::vector<const Command*> listed;
    std::size_t padding = kMinNamePadding;
    for (const Command* child : children_) {
      // Measures unlisted children too, so the column may be wider than the longest name shown.
      // With the minimum of 11, "list" gets seven blanks plus the separating one.
      padding = std::max(padding, child->Name().size());
      if (child->Available()) listed.push_back(child);
    }
    std::sort(listed.begin(), listed.end(),
              [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    text += "\n\nAvailable Commands:";
    for (const Command* child : listed) {
      std::string name = child->Name();
      name.resize(std::max(name.size(), padding), ' ');
      text += "\n  " + name + " " + child->Short();
    }
  }

  std::vector<Flag*> local;
  AddUnique(local, local_);
  AddUnique(local, persistent_);
  if (!local.empty()) text += "\n\nFlags:\n" + FlagBlock(local);

  std::vector<Flag*> inherited;
  // Begins at the parent, since this command's persistent flags are already in the block above.
  for (Command* ancestor = parent_; ancestor != nullptr; ancestor = ancestor->parent_) {
    AddUnique(inherited, ancestor->persistent_);
  }
  // Drops inherited flags that an own flag of the same name hides, matching what LookupFlag would
  // return.
  std::erase_if(inherited, [&](const Flag* flag) {
    return std::any_of(local.begin(), local.end(),
                       [&](const Flag* own) { return own->Name() == flag->Name(); });
  });
  if (!inherited.empty()) text += "\n\nGlobal Flags:\n" + FlagBlock(inherited);

  if (has_children) {
    text +=
        "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  text += '\n';
  return text;
}

std::string Command::HelpText() {
  // Needed here although UsageText does the same: the test of children_ below runs before that
  // call, and a root without an action or children of its own would lose its usage text.
  Root().EnsureParserCommands();
  std::string text;
  const std::string& head = !long_.empty() ? long_ : short_;
  if (!head.empty()) {
    text += TrimRightSpace(head);
    text += "\n\n";
  }
  // A command with neither action nor children shows only its description.
  if (Runnable() || !children_.empty()) text += UsageText();
  return text;
}

}  // namespace platform::cli
