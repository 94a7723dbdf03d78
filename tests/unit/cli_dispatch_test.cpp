// Dispatch of command lines over the dialstow tree: which command runs with
// which flags and leftover words, and every parser error with its status.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/cli/command.h"
#include "unit/cli_tree.h"

namespace {

using clitest::DialstowTree;
using clitest::Outcome;

// The two entries that the initializers registered in cli_tree.cpp leave in the journal, in the
// order of their registration. A run that gets past parsing without a failure in an initializer
// starts with both.
const std::vector<std::string> kInit = {"init 1", "init 2"};

// Builds the whole expected journal, so a case that names only the action's record also demands
// that both initializers ran once and before it. Ran("run load [] {}") gives {"init 1", "init 2",
// "run load [] {}"}. The argument has to match the format that ActionRecord writes.
std::vector<std::string> Ran(const std::string& record) {
  std::vector<std::string> journal = kInit;
  journal.push_back(record);
  return journal;
}

// The arguments leave out the program's name. The journal is compared as a whole, so an extra or
// repeated entry fails the case just as a missing one does.
struct RunCase {
  std::vector<std::string> args;
  std::vector<std::string> journal;  // initializers, then the action's record
};

// The flags in a record stand in ActionRecord's fixed order of names, not in the order they were
// typed: `--memcached m:1 list --filter ^sw:u --item sw:loaded` is recorded as filter, item,
// memcached. The values are the parsed ones, so 0x1e appears as 30.
TEST(CliDispatch, flags_in_every_form_and_position_reach_the_chosen_command) {
  // Some rules the cases pin down: a long flag is split at its first `=`, so `--filter=a=b`
  // carries `a=b`; one `=` after a shorthand letter is dropped, so `-cf.yaml` and `-c=f.yaml` mean
  // the same; a repeated flag keeps its last value. `--` ends the flags and is itself dropped,
  // while a lone `-` is an ordinary word.
  const std::vector<RunCase> cases = {
      {{"load"}, Ran("run load [] {}")},
      {{"load", "--dbhost", "h"}, Ran("run load [] {dbhost=h}")},
      {{"load", "--dbhost=h"}, Ran("run load [] {dbhost=h}")},
      {{"--dbhost", "h", "load"}, Ran("run load [] {dbhost=h}")},
      {{"--dbhost=h", "load"}, Ran("run load [] {dbhost=h}")},
      {{"-c", "f.yaml", "load"}, Ran("run load [] {config=f.yaml}")},
      {{"load", "-c", "f.yaml"}, Ran("run load [] {config=f.yaml}")},
      {{"load", "-cf.yaml"}, Ran("run load [] {config=f.yaml}")},
      {{"load", "-c=f.yaml"}, Ran("run load [] {config=f.yaml}")},
      {{"-cf.yaml", "load"}, Ran("run load [] {config=f.yaml}")},
      {{"load", "--config="}, Ran("run load [] {config=}")},
      {{"load", "--dbhost", "a", "--dbhost", "b"}, Ran("run load [] {dbhost=b}")},
      // A value that looks like a flag or a command is still the value.
      {{"load", "--password", "-secret"}, Ran("run load [] {password=-secret}")},
      {{"--dbhost", "watch", "load"}, Ran("run load [] {dbhost=watch}")},
      {{"--memcached", "m:1", "list", "--filter", "^sw:u", "--item", "sw:loaded"},
       Ran("run list [] {filter=^sw:u item=sw:loaded memcached=m:1}")},
      {{"list", "--filter=a=b"}, Ran("run list [] {filter=a=b}")},
      {{"watch", "--interval", "0x1e", "--reload=0b101"},
       Ran("run watch [] {interval=30 reload=5}")},
      {{"--interval", "5", "watch"}, Ran("run watch [] {interval=5}")},
      {{"watch", "--verbose", "debug", "--dbuser", "u", "--database", "d", "--password", "p"},
       Ran("run watch [] {database=d dbuser=u password=p verbose=debug}")},
      // Given with its default value, a flag still counts as given.
      {{"load", "--dbhost", "localhost"}, Ran("run load [] {dbhost=localhost}")},
      {{"watch", "--interval", "10"}, Ran("run watch [] {interval=10}")},
      // Words left over after the flags go to the action, which ignores them.
      {{"load", "extra", "words"}, Ran("run load [extra words] {}")},
      {{"load", "extra", "--dbhost", "h", "words"}, Ran("run load [extra words] {dbhost=h}")},
      {{"load", "-"}, Ran("run load [-] {}")},
      {{"load", "--", "--interval", "5", "-h"}, Ran("run load [--interval 5 -h] {}")},
      {{"load", "load"}, Ran("run load [load] {}")},
      {{"list", "watch"}, Ran("run list [watch] {}")},
  };
  for (const RunCase& c : cases) {
    // A new tree for each case keeps the flags and the journal of one case out of the next.
    DialstowTree tree;
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome outcome = tree.Run(c.args);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.journal, c.journal);
  }
}

// The text is the complete standard error output, compared byte for byte.
struct ErrorCase {
  std::vector<std::string> args;
  std::string err;
};

TEST(CliDispatch, unknown_command_fails_with_suggestions_and_the_run_line) {
  // An unknown command is answered with this one line in place of the usage text that flag errors
  // print.
  const std::string run_line = "Run 'dialstow --help' for usage.\n";
  // The suggestions are either empty or a block that opens with two line breaks and ends with one.
  // For `lod` that puts an empty line before "Did you mean this?" and another between the last
  // name and the run line; for `xyz` the run line follows the error directly.
  const auto unknown = [&](const std::string& word, const std::string& suggestions) {
    return "Error: unknown command \"" + word + "\" for \"dialstow\"" + suggestions + "\n" +
           run_line;
  };
  // The names have to be given in the order the parser prints them, here alphabetical: `l`
  // suggests list, then load.
  const auto did_you_mean = [](const std::vector<std::string>& names) {
    std::string text = "\n\nDid you mean this?\n";
    for (const std::string& name : names) text += "\t" + name + "\n";
    return text;
  };
  // The first word that is neither a flag nor a flag's value is taken as the command name. In
  // `--dbhost h lod -c x` that is `lod`, and in `extra load` it is `extra`, although a real
  // command follows. `bash` gets no suggestion because it is a child of `completion`, not of the
  // root. The word is shown with escapes, so a tab comes out as \t.
  const std::vector<ErrorCase> cases = {
      {{"lod"}, unknown("lod", did_you_mean({"load"}))},
      {{"lst"}, unknown("lst", did_you_mean({"list"}))},
      // Names match with exact case; the suggestions ignore case.
      {{"LOAD"}, unknown("LOAD", did_you_mean({"load"}))},
      {{"Watch"}, unknown("Watch", did_you_mean({"watch"}))},
      // Names that begin with the word, however far in edits.
      {{"l"}, unknown("l", did_you_mean({"list", "load"}))},
      {{"comp"}, unknown("comp", did_you_mean({"completion"}))},
      {{"W"}, unknown("W", did_you_mean({"watch"}))},
      {{"wat"}, unknown("wat", did_you_mean({"watch"}))},
      {{"hepl"}, unknown("hepl", did_you_mean({"help"}))},
      {{"completions"}, unknown("completions", did_you_mean({"completion"}))},
      {{"xyz"}, unknown("xyz", "")},
      {{"loader"}, unknown("loader", did_you_mean({"load"}))},
      {{"bash"}, unknown("bash", "")},
      {{"--dbhost", "h", "lod", "-c", "x"}, unknown("lod", did_you_mean({"load"}))},
      {{"extra", "load"}, unknown("extra", "")},
      {{"a\tb"}, unknown("a\\tb", "")},
  };
  for (const ErrorCase& c : cases) {
    DialstowTree tree;
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome outcome = tree.Run(c.args);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, c.err);
    // Initializers write to the journal too, so an empty one shows that the parser failed before
    // even those were run.
    EXPECT_TRUE(outcome.journal.empty()) << "nothing may run after a parser failure";
  }
}

TEST(CliDispatch, flag_errors_print_the_error_and_the_commands_usage_then_an_empty_line) {
  // The usage is a pointer because many cases share a few long texts. They have static storage in
  // cli_tree.cpp and outlive the test.
  struct FlagErrorCase {
    std::vector<std::string> args;
    std::string error;
    const std::string* usage;
  };
  // These strings are built during start-up in another source file. They are read inside a test
  // body, which runs after that, and not from a namespace-scope table here, whose initialization
  // could come first.
  const std::string* load = &clitest::kLoadUsage;
  const std::string* list = &clitest::kListUsage;
  const std::string* watch = &clitest::kWatchUsage;
  const std::string* root = &clitest::kRootUsage;
  // Shorthand letters are taken one by one, and the message shows the group from the failing
  // letter on: `-xyz` fails at once and is shown whole, while `-hx` accepts `h` first and reports
  // `-x`. An `h` already accepted does not turn the later error into a help request.
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, hence "value out of
  // range" and not "invalid syntax".
  const std::vector<FlagErrorCase> cases = {
      // Flags of another command are unknown here.
      {{"load", "--interval", "5"}, "unknown flag: --interval", load},
      {{"load", "--reload=5"}, "unknown flag: --reload", load},
      {{"list", "--interval", "5"}, "unknown flag: --interval", list},
      {{"load", "--filter", "x"}, "unknown flag: --filter", load},
      {{"load", "--item", "x"}, "unknown flag: --item", load},
      {{"watch", "--filter", "x"}, "unknown flag: --filter", watch},
      {{"watch", "--item=x"}, "unknown flag: --item", watch},
      {{"load", "--Dbhost", "x"}, "unknown flag: --Dbhost", load},
      // An unknown flag before the command name is taken to carry a value,
      // so the command name becomes that value and the root complains.
      {{"--nope", "load"}, "unknown flag: --nope", root},
      {{"load", "-x"}, "unknown shorthand flag: 'x' in -x", load},
      {{"load", "-xyz"}, "unknown shorthand flag: 'x' in -xyz", load},
      {{"load", "-hx"}, "unknown shorthand flag: 'x' in -x", load},
      {{"load", "-H"}, "unknown shorthand flag: 'H' in -H", load},
      {{"load", "-'"}, "unknown shorthand flag: '\\'' in -'", load},
      {{"load", "--dbhost"}, "flag needs an argument: --dbhost", load},
      {{"watch", "--interval"}, "flag needs an argument: --interval", watch},
      {{"load", "-c"}, "flag needs an argument: 'c' in -c", load},
      {{"load", "-hc"}, "flag needs an argument: 'c' in -c", load},
      {{"watch", "--interval", "abc"},
       "invalid argument \"abc\" for \"--interval\" flag: strconv.ParseInt: parsing \"abc\": "
       "invalid syntax"
       " (a whole number of seconds was expected)",
       watch},
      {{"watch", "--interval", "10.0"},
       "invalid argument \"10.0\" for \"--interval\" flag: strconv.ParseInt: parsing \"10.0\": "
       "invalid syntax"
       " (a whole number of seconds was expected)",
       watch},
      {{"watch", "--reload="},
       "invalid argument \"\" for \"--reload\" flag: strconv.ParseInt: parsing \"\": invalid "
       "syntax"
       " (a whole number of seconds was expected)",
       watch},
      {{"watch", "--reload", "9223372036854775808"},
       "invalid argument \"9223372036854775808\" for \"--reload\" flag: strconv.ParseInt: "
       "parsing \"9223372036854775808\": value out of range"
       " (a whole number of seconds was expected)",
       watch},
      {{"load", "--help=maybe"},
       "invalid argument \"maybe\" for \"-h, --help\" flag: strconv.ParseBool: parsing "
       "\"maybe\": invalid syntax",
       load},
      {{"load", "-h=2"},
       "invalid argument \"2\" for \"-h, --help\" flag: strconv.ParseBool: parsing \"2\": "
       "invalid syntax",
       load},
      {{"load", "---x"}, "bad flag syntax: ---x", load},
      {{"load", "--=x"}, "bad flag syntax: --=x", load},
      {{"watch", "---interval=5"}, "bad flag syntax: ---interval=5", watch},
  };
  for (const FlagErrorCase& c : cases) {
    DialstowTree tree;
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Outcome outcome = tree.Run(c.args);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    // The usage text already ends with a line break, so the last one added here makes the empty
    // line.
    EXPECT_EQ(outcome.err, "Error: " + c.error + "\n" + *c.usage + "\n");
    EXPECT_TRUE(outcome.journal.empty()) << "nothing may run after a parser failure";
  }
}

// The prefix chooses the base: 0x is hexadecimal, 0b binary, and 0o or a bare leading 0 octal, so
// 0o17 is 1*8+7 = 15 and 010 is 8. A sign goes before the prefix, as in -0x10 = -16, and 1_000
// shows an underscore between digits.
TEST(CliDispatch, integer_flags_take_prefixed_forms_but_no_fraction) {
  struct Case {
    std::string value;
    std::int64_t expected;
  };
  const std::vector<Case> cases = {
      {"0x1e", 30}, {"0X1E", 30}, {"0o17", 15},    {"010", 8}, {"0b101", 5},
      {"-5", -5},   {"+7", 7},    {"1_000", 1000}, {"0", 0},   {"-0x10", -16},
  };
  for (const Case& c : cases) {
    DialstowTree tree;
    SCOPED_TRACE(c.value);
    // The value is passed as a separate argument, so -5 and -0x10 also show that an integer flag
    // takes the next word even when it starts with a dash.
    const Outcome outcome = tree.Run({"watch", "--interval", c.value});
    // Stops here on a parser error, since the value read below would then say nothing about this
    // input.
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    // The flag belongs to the tree, so the pointer may be used only while the tree of this pass
    // lives.
    const platform::cli::Flag* interval = tree.watch.LookupFlag("interval");
    ASSERT_NE(interval, nullptr);
    EXPECT_EQ(interval->IntValue(), c.expected);
    EXPECT_TRUE(interval->Changed());
  }
}

// No command is run here: lookup works on the tree as built. It goes from a command up towards the
// root and never down, so `list` finds the root's `dbhost`, but the root does not find `filter`,
// nor `watch` its sibling's `item`.
TEST(CliDispatch, flag_lookup_follows_own_then_persistent_then_ancestors_persistent_flags) {
  DialstowTree tree;
  // Points at the commands of the tree above, which therefore has to be declared before the cases
  // and outlive them.
  struct Case {
    platform::cli::Command* command;
    std::string name;
    bool found;
  };
  const std::vector<Case> cases = {
      {&tree.root, "dbhost", true},  {&tree.root, "help", true},
      {&tree.root, "filter", false}, {&tree.root, "interval", false},
      {&tree.list, "dbhost", true},  {&tree.list, "filter", true},
      {&tree.list, "item", true},    {&tree.list, "interval", false},
      {&tree.load, "config", true},  {&tree.load, "filter", false},
      {&tree.load, "reload", false}, {&tree.watch, "interval", true},
      {&tree.watch, "reload", true}, {&tree.watch, "memcached", true},
      {&tree.watch, "item", false},  {&tree.watch, "help", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command->Name() + " " + c.name);
    EXPECT_EQ(c.command->LookupFlag(c.name) != nullptr, c.found);
  }
  // Each command has a `help` flag of its own, named after it.
  EXPECT_EQ(tree.list.LookupFlag("help")->Usage(), "help for list");
  EXPECT_EQ(tree.root.LookupFlag("help")->Usage(), "help for dialstow");
  // Compares addresses: `load` reaches the root's own flag object and not a copy, so a value given
  // after `load` is seen through the root as well.
  EXPECT_EQ(tree.load.LookupShorthand('c'), tree.root.LookupFlag("config"));
}

// Both flags are called `mode`. The value must reach the nearer one only, and the root's must stay
// unchanged.
TEST(CliDispatch, a_nearer_definition_of_a_flag_shadows_an_ancestors_persistent_one) {
  platform::cli::Command root("tool", "Tool", "");
  std::string seen;
  // The action looks the flag up through the command it is handed, as real actions do, so `seen`
  // shows which definition wins during a run.
  platform::cli::Command run("run", "Runs", "", [&](platform::cli::Command& command, const auto&) {
    seen = command.LookupFlag("mode")->ValueText();
  });
  // The commands are linked before either flag is defined, so the result also shows that flags
  // added later take part in lookup.
  root.AddCommand(run);
  root.PersistentFlags().String("mode", 'm', "global", "Mode everywhere");
  run.Flags().String("mode", '\0', "local", "Mode of run");
  std::ostringstream out, err;
  // Initializers are registered for the whole process. If an earlier test built a DialstowTree,
  // its two still run here, but with no current tree they record nothing and report success.
  ASSERT_EQ(platform::cli::Execute(root, {"run", "--mode", "x"}, out, err), 0) << err.str();
  EXPECT_EQ(seen, "x");
  EXPECT_FALSE(root.PersistentFlags().Lookup("mode")->Changed());
  EXPECT_TRUE(run.Flags().Lookup("mode")->Changed());
  // Shown among the command's own flags, not again among the global ones.
  EXPECT_EQ(run.UsageText().find("Global Flags:"), std::string::npos) << run.UsageText();
}

// Runs one tree twice on purpose. The second run gives no `-c`, so the path from the first must be
// gone both from the flag and from `cfg_file`, the variable bound to it.
TEST(CliDispatch, flags_start_every_run_at_their_defaults_and_targets_follow) {
  DialstowTree tree;
  // The bound variable holds the default even before the first run.
  EXPECT_EQ(tree.cfg_file, DIALSTOW_CONFIG_PATH);
  ASSERT_EQ(tree.Run({"-c", "/tmp/a.yaml", "load"}).status, 0);
  EXPECT_EQ(tree.cfg_file, "/tmp/a.yaml");
  EXPECT_TRUE(tree.root.PersistentFlags().Lookup("config")->Changed());

  ASSERT_EQ(tree.Run({"load"}).status, 0);
  const platform::cli::Flag* config = tree.root.PersistentFlags().Lookup("config");
  EXPECT_EQ(tree.cfg_file, DIALSTOW_CONFIG_PATH);
  EXPECT_FALSE(config->Changed());
  EXPECT_EQ(config->ValueText(), config->DefaultText());

  // Neither run was of `watch`, so its flag must still show its default and count as not given.
  const platform::cli::Flag* interval = tree.watch.LookupFlag("interval");
  EXPECT_EQ(interval->ValueText(), "10");
  EXPECT_EQ(interval->DefaultText(), "10");
  EXPECT_EQ(interval->IntDefault(), 10);
  EXPECT_FALSE(interval->Changed());
}

TEST(CliDispatch, failing_initializer_ends_the_run_with_one_error_line) {
  DialstowTree tree;
  // Setting this after construction is enough: the tree's constructor published the string's
  // address, and the first initializer reads it during the run.
  tree.init_failure = "invalid value \"ten\" for \"interval\" from environment variable INTERVAL";
  const Outcome outcome = tree.Run({"watch"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.out, "");
  // An initializer's failure is printed as a single line, without the usage or the run line that
  // follow parser errors.
  EXPECT_EQ(outcome.err, "Error: " + tree.init_failure + "\n");
  // "init 1" is present because that initializer records itself before it checks for the failure.
  EXPECT_EQ(outcome.journal, std::vector<std::string>{"init 1"})
      << "neither later initializers nor the action may run";
}

// One tree serves all these runs. Run clears the journal first, so each expectation sees the
// entries of its own run only.
TEST(CliDispatch, initializers_run_in_order_before_the_action_and_never_for_help_or_errors) {
  DialstowTree tree;
  EXPECT_EQ(tree.Run({"watch"}).journal, Ran("run watch [] {}"));
  EXPECT_TRUE(tree.Run({"watch", "-h"}).journal.empty());
  EXPECT_TRUE(tree.Run({}).journal.empty());
  EXPECT_TRUE(tree.Run({"completion"}).journal.empty());
  EXPECT_TRUE(tree.Run({"watch", "--bogus"}).journal.empty());
  EXPECT_TRUE(tree.Run({"wach"}).journal.empty());
  // The parser's own commands with an action count like any other.
  EXPECT_EQ(tree.Run({"completion", "bash"}).journal, kInit);
}

TEST(CliDispatch, completion_scripts_go_to_standard_output) {
  // Only the first line of a script is compared; the rest may change without touching this test.
  struct Case {
    std::string shell;
    std::string first_line;
  };
  const std::vector<Case> cases = {
      {"bash", "# bash completion for dialstow\n"},
      {"zsh", "#compdef dialstow\n"},
      {"fish", "# fish completion for dialstow\n"},
      {"powershell", "# powershell completion for dialstow\n"},
  };
  for (const Case& c : cases) {
    DialstowTree tree;
    SCOPED_TRACE(c.shell);
    const Outcome outcome = tree.Run({"completion", c.shell});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(outcome.out.starts_with(c.first_line)) << outcome.out.substr(0, 80);
    EXPECT_EQ(outcome.err, "");
  }
}

// With no children there is no command name to look for, so `help` and `x` both reach the action
// as plain words.
TEST(CliDispatch, a_root_without_children_gets_no_parser_commands_and_runs_its_action) {
  std::vector<std::string> seen;
  platform::cli::Command root("solo", "Alone", "",
                              [&](auto&, const std::vector<std::string>& args) { seen = args; });
  std::ostringstream out, err;
  EXPECT_EQ(platform::cli::Execute(root, {"help", "x"}, out, err), 0) << err.str();
  // The extra parentheses keep the preprocessor from splitting the braced list at its comma into
  // separate macro arguments.
  EXPECT_EQ(seen, (std::vector<std::string>{"help", "x"}));
  // Checked after Execute, which therefore must not have added `help` or `completion`.
  EXPECT_TRUE(root.Commands().empty());
  EXPECT_EQ(root.UsageText(), "Usage:\n  solo [flags]\n\nFlags:\n  -h, --help   help for solo\n");
}

}  // namespace
