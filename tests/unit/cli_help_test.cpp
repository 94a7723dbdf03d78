// Help and usage texts of the dialstow tree, compared byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/cli_tree.h"

namespace {

using clitest::DialstowTree;

// The expected text is held by pointer to the shared constants of cli_tree.cpp, which outlive
// every case.
struct HelpCase {
  std::vector<std::string> args;
  const std::string* out;
  bool initializers_run;  // `help` is a command with an action; -h is not
};

// `-h` takes no separate value, so in `-h list` the word `list` is still the command and its help
// is shown. For `help`, words after the one that names a command are ignored, as in `help list
// more words`.
TEST(CliHelp, every_way_of_asking_prints_the_commands_help_on_standard_output) {
  const std::vector<HelpCase> cases = {
      {{}, &clitest::kRootHelp, false},
      {{"-h"}, &clitest::kRootHelp, false},
      {{"--help"}, &clitest::kRootHelp, false},
      {{"--help=true"}, &clitest::kRootHelp, false},
      {{"help"}, &clitest::kRootHelp, true},
      {{"list", "-h"}, &clitest::kListHelp, false},
      {{"-h", "list"}, &clitest::kListHelp, false},
      {{"help", "list"}, &clitest::kListHelp, true},
      {{"help", "list", "more", "words"}, &clitest::kListHelp, true},
      {{"load", "--help"}, &clitest::kLoadHelp, false},
      {{"load", "--dbhost", "x", "-h", "extra"}, &clitest::kLoadHelp, false},
      {{"help", "load"}, &clitest::kLoadHelp, true},
      {{"watch", "-h"}, &clitest::kWatchHelp, false},
      {{"watch", "--interval", "5", "-h"}, &clitest::kWatchHelp, false},
      {{"help", "watch"}, &clitest::kWatchHelp, true},
      // The root has no action of its own: words that are flags' values
      // leave it with nothing to run, so it shows its help.
      {{"--dbhost", "x"}, &clitest::kRootHelp, false},
      {{"--", "load"}, &clitest::kRootHelp, false},
  };
  for (const HelpCase& c : cases) {
    DialstowTree tree;
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const clitest::Outcome outcome = tree.Run(c.args);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, *c.out);
    EXPECT_EQ(outcome.err, "");
    // The journal can hold initializer entries only: `help` has an action, so the initializers run
    // before it, but that action writes no record. With `-h`, or with nothing to run, they are not
    // reached.
    const std::vector<std::string> expected_journal =
        c.initializers_run ? std::vector<std::string>{"init 1", "init 2"}
                           : std::vector<std::string>{};
    EXPECT_EQ(outcome.journal, expected_journal) << "help must not run any action";
  }
}

// The texts can be asked of a tree that was never executed, so they already include the parser's
// own commands and the help flags.
TEST(CliHelp, help_and_usage_texts_are_the_same_without_a_run) {
  DialstowTree tree;
  EXPECT_EQ(tree.root.HelpText(), clitest::kRootHelp);
  EXPECT_EQ(tree.list.HelpText(), clitest::kListHelp);
  EXPECT_EQ(tree.load.HelpText(), clitest::kLoadHelp);
  EXPECT_EQ(tree.watch.HelpText(), clitest::kWatchHelp);
  EXPECT_EQ(tree.root.UsageText(), clitest::kRootUsage);
  EXPECT_EQ(tree.load.UsageText(), clitest::kLoadUsage);
  // Texts do not change once the tree has run.
  tree.Run({"load"});
  // Repeats the comparison after a run, which would catch commands or flags being added a second
  // time by Execute.
  EXPECT_EQ(tree.root.HelpText(), clitest::kRootHelp);
  EXPECT_EQ(tree.watch.UsageText(), clitest::kWatchUsage);
}

TEST(CliHelp, parsers_own_commands_have_help_in_the_same_layout) {
  // `help` takes words, hence "[command] [flags]" in its usage line, but it has no children and so
  // no closing "Use ..." line.
  const std::string help_help =
      "Help about any command\n\nUsage:\n"
      "  dialstow help [command] [flags]\n\n"
      "Flags:\n  -h, --help   help for help\n\n" +
      clitest::kGlobalFlags;
  // `completion` has children and no action of its own, so it gets the command table and the
  // closing line, which names the full path "dialstow completion". The shells are listed by name.
  const std::string completion_help =
      "Generate the autocompletion script for the specified shell\n\n"
      "Usage:\n"
      "  dialstow completion [command]\n\n"
      "Available Commands:\n"
      "  bash        Generate the autocompletion script for bash\n"
      "  fish        Generate the autocompletion script for fish\n"
      "  powershell  Generate the autocompletion script for powershell\n"
      "  zsh         Generate the autocompletion script for zsh\n\n"
      "Flags:\n  -h, --help   help for completion\n\n" +
      clitest::kGlobalFlags +
      "\nUse \"dialstow completion [command] --help\" for more information about a command.\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Unlike an unknown word at the root, `tcsh` below `completion` is no error: the command has
  // nothing to run, shows its help and ends with status 0.
  const std::vector<Case> cases = {
      {{"help", "help"}, help_help},
      {{"help", "-h"}, help_help},
      {{"completion"}, completion_help},
      {{"completion", "--help"}, completion_help},
      {{"help", "completion"}, completion_help},
      // A word below `completion` that names none of its shells is left to it.
      {{"completion", "tcsh"}, completion_help},
  };
  for (const Case& c : cases) {
    DialstowTree tree;
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const clitest::Outcome outcome = tree.Run(c.args);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, "");
  }
}

// With `-h` the script itself is not printed. The long text takes the place of the short one that
// the table of `completion` shows.
TEST(CliHelp, completion_shells_explain_how_to_load_their_script) {
  DialstowTree tree;
  const clitest::Outcome outcome = tree.Run({"completion", "bash", "-h"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.out,
            "Generate the autocompletion script for dialstow for the bash shell.\n\n"
            "To load completions in the current shell session:\n\n"
            "\tsource <(dialstow completion bash)\n\n"
            "To load completions for every new session, save its output as "
            "/etc/bash_completion.d/dialstow.\n\n"
            "Usage:\n  dialstow completion bash [flags]\n\n"
            "Flags:\n  -h, --help   help for bash\n\n" +
                clitest::kGlobalFlags);
}

TEST(CliHelp, unknown_help_topic_names_the_words_and_shows_the_roots_usage_on_standard_error) {
  struct Case {
    std::vector<std::string> args;
    std::string topic;
  };
  // The topic lists every word left after flags and their values are removed, so `--dbhost x nope`
  // reports only `nope`. The quoting is chosen word by word.
  const std::vector<Case> cases = {
      {{"help", "lod"}, "[`lod`]"},
      {{"help", "foo", "bar"}, "[`foo` `bar`]"},
      {{"help", "--dbhost", "x", "nope"}, "[`nope`]"},
      // A word that cannot stand in back quotes is shown in double quotes.
      {{"help", "a`b"}, "[\"a`b\"]"},
      {{"help", "new\nline"}, "[\"new\\nline\"]"},
  };
  for (const Case& c : cases) {
    DialstowTree tree;
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const clitest::Outcome outcome = tree.Run(c.args);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    // This message comes without the "Error: " prefix, and no empty line follows the usage, unlike
    // the errors for flags.
    EXPECT_EQ(outcome.err, "Unknown help topic " + c.topic + "\n" + clitest::kRootUsage);
  }
}

// The longest left part is "--negative int" with its indent of six, 20 characters, so every
// description starts after 23. Flags without a shorthand are indented by six so that their names
// line up with those after "-n, ". The lines are sorted by name, with the `help` flag in its place
// among them.
TEST(CliHelp, flag_block_aligns_help_three_blanks_after_the_longest_left_part) {
  platform::cli::Command root("tool", "Does things", "");
  // The empty action makes the command runnable; without one it would have neither action nor
  // children.
  platform::cli::Command run("run", "Runs", "", [](auto&, const auto&) {});
  root.AddCommand(run);
  run.Flags().Int("count", 'n', 0, "How many");                     // zero default: no note
  run.Flags().Bool("dry", '\0', true, "Only show");                 // switch on: note
  run.Flags().String("name", '\0', "a \"b\"\t", "Quoted default");  // escapes in the note
  run.Flags().Int("negative", '\0', -3, "Below zero");
  EXPECT_EQ(run.UsageText(),
            "Usage:\n"
            "  tool run [flags]\n"
            "\n"
            "Flags:\n"
            "  -n, --count int      How many\n"
            "      --dry            Only show (default true)\n"
            "  -h, --help           help for run\n"
            "      --name string    Quoted default (default \"a \\\"b\\\"\\t\")\n"
            "      --negative int   Below zero (default -3)\n");
}

// The trailing " \t\n\n" of the long text must go, because the layout adds its own empty line
// before "Usage:". The checks stop after the usage line, as the rest is covered elsewhere.
TEST(CliHelp, long_help_loses_trailing_white_space_and_short_help_stands_in_for_a_missing_one) {
  platform::cli::Command root("tool", "Short words", "");
  platform::cli::Command a("a", "Short of a", "Long of a \t\n\n", [](auto&, const auto&) {});
  platform::cli::Command b("b", "Short of b", "", [](auto&, const auto&) {});
  root.AddCommand(a);
  root.AddCommand(b);
  EXPECT_TRUE(a.HelpText().starts_with("Long of a\n\nUsage:\n  tool a [flags]\n"));
  EXPECT_TRUE(b.HelpText().starts_with("Short of b\n\nUsage:\n  tool b [flags]\n"));
  EXPECT_TRUE(root.HelpText().starts_with("Short words\n\nUsage:\n  tool [command]\n"));
}

// "synchronise-all" has 15 letters, so the names are padded to 15 and one blank follows: "go" is
// followed by 14 blanks. Tables with shorter names are padded to eleven, as in the other help
// texts.
TEST(CliHelp, command_names_are_padded_to_the_longest_when_longer_than_eleven) {
  platform::cli::Command root("tool", "Does things", "");
  platform::cli::Command longer("synchronise-all", "Long name", "", [](auto&, const auto&) {});
  platform::cli::Command shorter("go", "Short name", "", [](auto&, const auto&) {});
  // Would sort between `help` and `synchronise-all`, so listing it would break the block searched
  // for below.
  platform::cli::Command idle("idle", "Neither action nor children: not listed", "");
  root.AddCommand(longer);
  root.AddCommand(shorter);
  root.AddCommand(idle);
  const std::string usage = root.UsageText();
  // The commands were added in another order, so the match also shows that the table is sorted.
  // The empty line at the end proves that nothing follows the last name.
  EXPECT_NE(usage.find("Available Commands:\n"
                       "  completion      Generate the autocompletion script for the specified "
                       "shell\n"
                       "  go              Short name\n"
                       "  help            Help about any command\n"
                       "  synchronise-all Long name\n\n"),
            std::string::npos)
      << usage;
}

}  // namespace
