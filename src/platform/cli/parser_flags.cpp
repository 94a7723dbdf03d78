// Parsing a command's flags: long and shorthand forms, their values, and
// the errors that refuse them.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/cli/command.h"
#include "platform/cli/parser.h"
#include "platform/cli/quote.h"
#include "platform/error.h"
#include "platform/text/number.h"
#include "platform/text/quote.h"

namespace platform::cli {
namespace {

// Shows a flag in error texts as "-c, --config", or as "--config" when it has no shorthand.
std::string FlagTitle(const Flag& flag) {
  return flag.Shorthand() != '\0' ? std::string("-") + flag.Shorthand() + ", --" + flag.Name()
                                  : "--" + flag.Name();
}

}  // namespace

// Every command's `help` flag, and every flag at its default, unchanged.
void Parser::Prepare(Command& command) {
  // Comes before the loop so that a help flag it adds to either set is reset along with the rest.
  command.EnsureHelpFlag();
  for (FlagSet* set : {&command.local_, &command.persistent_}) {
    for (const auto& flag : set->All()) Reset(*flag);
  }
  // Going down the whole tree clears what an earlier parse left behind in any command, whichever
  // one is named next.
  for (Command* child : command.children_) Prepare(*child);
}

// Writes the bound variables as well as the flag's own fields, so a variable whose flag is not
// given holds the default after Prepare. All three kinds of value are reset whatever the flag's
// type, and a null target is skipped.
void Parser::Reset(Flag& flag) {
  flag.changed_ = false;
  flag.string_value_ = flag.string_default_;
  flag.int_value_ = flag.int_default_;
  flag.bool_value_ = flag.bool_default_;
  if (flag.string_target_ != nullptr) *flag.string_target_ = flag.string_default_;
  if (flag.int_target_ != nullptr) *flag.int_target_ = flag.int_default_;
  if (flag.bool_target_ != nullptr) *flag.bool_target_ = flag.bool_default_;
}

// Parses the command's flags; what is not a flag or a flag's value goes
// to positional, and so does everything after "--".
Status Parser::ParseFlags(Command& command, const std::vector<std::string>& args,
                          std::vector<std::string>& positional) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument and a lone "-" count as positional; the length check also guarantees that
    // arg[1] exists below.
    if (arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    // Both parsers get i by reference and leave it on the last argument they used, so the loop's
    // own step goes on to the next one. The first failure ends the parse, and flags set before it
    // keep their new values.
    auto parsed =
        arg[1] == '-' ? ParseLongFlag(command, args, i) : ParseShorthands(command, args, i);
    if (!parsed) return parsed;
  }
  return {};
}

// --name, --name=value or --name value; i moves on past a value taken
// from the next argument.
Status Parser::ParseLongFlag(Command& command, const std::vector<std::string>& args,
                             std::size_t& i) {
  const std::string& arg = args[i];
  std::string name = arg.substr(2);
  if (name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + arg);
  std::optional<std::string> value;
  // Only the first '=' splits: --name=a=b gives the value "a=b". With --name= the value is empty
  // but present, so the next argument is not taken.
  if (const auto equals = name.find('='); equals != std::string::npos) {
    value = name.substr(equals + 1);
    name.resize(equals);
  }
  Flag* flag = command.LookupFlag(name);
  if (flag == nullptr) return Fail("unknown flag: --" + name);
  if (!value) {
    // A Bool flag never takes the next argument: "--verbose false" sets it to true and leaves
    // "false" as positional, while --verbose=false turns it off.
    if (flag->type_ == FlagType::Bool) {
      value = "true";
    } else if (i + 1 < args.size()) {
      // The next argument is the value whatever it looks like, even when it begins with a dash or
      // is "--".
      value = args[++i];
    } else {
      return Fail("flag needs an argument: " + arg);
    }
  }
  return Set(*flag, *value);
}

// One or more shorthand letters: -h, -hc value, -cvalue, -c=value; i
// moves on past a value taken from the next argument.
Status Parser::ParseShorthands(Command& command, const std::vector<std::string>& args,
                               std::size_t& i) {
  std::string shorthands = args[i].substr(1);
  // Each pass drops one Bool letter or uses up the rest, so the loop ends. In "-hc value", with h
  // a Bool and c a String, h becomes true and is erased, then c, now alone, takes "value".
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
      // Everything after the letter of a flag that needs a value is that value, so -n5 gives "5"
      // and the later characters are not looked up as flags.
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

// Stores the value in the flag and in its bound variable, if there is one. The text is parsed
// before anything is written, so a refused value leaves the flag as it was; when a flag is
// repeated, the last value wins.
Status Parser::Set(Flag& flag, const std::string& value) {
  const auto invalid = [&](const Error& fault) {
    return Fail("invalid argument " + text::Quote(value) + " for " + text::Quote(FlagTitle(flag)) +
                " flag: " + fault.text +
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
  // Reached only once a value was accepted, so it tells a flag given on the command line from one
  // at its default, even when the two values are equal.
  flag.changed_ = true;
  return {};
}

}  // namespace platform::cli
