// The layered lookup through real flags parsed from a command line, seen
// through the program's own view of a flag: a flag given, then a non-empty
// environment variable, then the file, then the flag's default.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cmd/flag_binding.h"
#include "platform/cli/command.h"
#include "platform/settings/settings.h"
#include "settings_test_util.h"
#include "support/temp_dir.h"

namespace platform::settings {
namespace {

using settings_test::EnvGuard;
using testsupport::TempDir;

// A small tree in the shape of the program's: text flags on the root for
// every command, integer flags and a switch only on `watch`.
class Tree {
 public:
  // The names and defaults here are what the tables below rely on: localhost, info, 10, 3600 and
  // false are the values expected when no other source has one. Changing a default means changing
  // those rows as well.
  Tree() {
    auto& global = root_.PersistentFlags();
    global.String("dbhost", '\0', "localhost", "Database host");
    global.String("verbose", '\0', "info", "Verbosity - info or debug");
    watch_.Flags().Int("interval", '\0', 10, "Interval in seconds");
    watch_.Flags().Int("reload", '\0', 3600, "Full reload after seconds");
    watch_.Flags().Bool("dry", '\0', false, "Change nothing");
    root_.AddCommand(watch_);
    root_.AddCommand(load_);
  }

  // Parses the arguments and binds every flag, as the program does.
  void Run(const std::vector<std::string>& args, Reader& reader) {
    // Both streams are captured, so that a rejected command line shows its error text in the
    // failure message.
    std::ostringstream out, err;
    // Parsing comes before binding, so each view is made from a flag that already knows whether it
    // was given. On failure the ASSERT leaves only this function: the caller goes on with a reader
    // that has no flags bound.
    ASSERT_EQ(cli::Execute(root_, args, out, err), 0) << err.str();
    using dialstow::cmd::SettingsView;
    // The result of Lookup is dereferenced unchecked, so every name bound here must be declared in
    // the constructor, on the same command.
    reader.BindFlag("dbhost", SettingsView(*root_.PersistentFlags().Lookup("dbhost")));
    reader.BindFlag("verbose", SettingsView(*root_.PersistentFlags().Lookup("verbose")));
    // The flags of watch are bound even when the arguments ran load. That is why interval still
    // reads as its default 10 under a command that does not have the flag.
    reader.BindFlag("interval", SettingsView(*watch_.Flags().Lookup("interval")));
    reader.BindFlag("reload", SettingsView(*watch_.Flags().Lookup("reload")));
    reader.BindFlag("dry", SettingsView(*watch_.Flags().Lookup("dry")));
  }

 private:
  // Gives watch and load something to run, so Execute can succeed on valid arguments without any
  // side effect.
  static void Nothing(cli::Command&, const std::vector<std::string>&) {}
  cli::Command root_{"dialstow", "Test tree", ""};
  cli::Command watch_{"watch", "Watch", "", Nothing};
  cli::Command load_{"load", "Load", "", Nothing};
};

// Selects the getter a case calls, and with it the expectation that counts: want_text for Text,
// want_int or want_error for the two integer widths.
enum class Get { Text, Int64, Int32 };

// One row: the sources to set up, the key to read and the expected result. The sources are
// independent, so a row can fill several at once to show which one wins. Trailing fields have
// defaults; an integer row has to write "" for want_text to reach want_int.
struct Case {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // the rest stays unset
  std::optional<std::string> yaml;                       // the file, if any
  std::string key;
  Get get;
  std::string want_text = {};
  // Not compared when want_error is set; those rows put 0 here only to reach the next field.
  std::int64_t want_int = 0;
  // Not empty: the integer read fails with this text, where {file} stands
  // for the quoted path of the file.
  std::string want_error = {};
};

// The directory is created per case, so a row cannot know the path in advance. Only the first
// {file} is replaced, and 6 is its length; for a path /tmp/d/dialstow.yaml the text becomes:
// configuration file "/tmp/d/dialstow.yaml". Text without the marker comes back unchanged.
std::string Fill(std::string text, const std::string& path) {
  if (const auto at = text.find("{file}"); at != std::string::npos) {
    text.replace(at, 6, "\"" + path + "\"");
  }
  return text;
}

// Gives each case its own environment, directory, command tree and reader, so nothing carries over
// from one row to the next.
void RunCases(const std::vector<Case>& cases) {
  // Every variable a row may use has to be listed here. One that appears only in the row's env is
  // never set, and the row would quietly test something else. The lower-case dbhost is here for
  // the row which shows that only the name in capitals is read.
  const std::vector<std::string> names = {"DBHOST", "VERBOSE", "INTERVAL",
                                          "RELOAD", "DRY",     "dbhost"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<EnvGuard>> env;
    for (const auto& name : names) {
      // Stays empty for a variable the row does not mention. That differs from a variable set to
      // "", which several rows use on purpose.
      std::optional<std::string> value;
      for (const auto& [n, v] : c.env) {
        if (n == name) value = v;
      }
      // The guards are kept in the vector until the end of the iteration, because the variables
      // must hold while the reader looks them up.
      env.push_back(std::make_unique<EnvGuard>(name, value));
    }
    TempDir dir{"dialstow-settings"};
    // Declared before the reader and so destroyed after it: the flags outlive the views bound to
    // them.
    Tree tree;
    Reader reader;
    tree.Run(c.args, reader);
    reader.AutomaticEnv();
    // Worked out for every case, also without a file, since the check below needs it to fill in
    // the expected error text.
    const std::string path = dir.File("dialstow.yaml");
    // Without yaml no read is attempted, which is not the same as reading an empty file. A failed
    // read leaves RunCases and skips the remaining rows.
    if (c.yaml) {
      ASSERT_TRUE(reader.ReadConfigFile(dir.Write("dialstow.yaml", *c.yaml)).has_value());
    }
    // Generic so that it takes the result of either integer getter. The ASSERTs leave only the
    // lambda, so a failing row does not stop the next ones, yet they still guard the access to the
    // value or the error.
    const auto check = [&](const auto& got) {
      if (!c.want_error.empty()) {
        ASSERT_FALSE(got.has_value()) << "read as " << *got;
        // The whole text is compared, so a change of wording in the reader shows up here.
        EXPECT_EQ(got.error().text, Fill(c.want_error, path));
      } else {
        ASSERT_TRUE(got.has_value()) << got.error().text;
        EXPECT_EQ(*got, c.want_int);
      }
    };
    // Text reads have no error path: GetString is compared directly, and a list in the file is
    // expected as empty text rather than as a failure.
    switch (c.get) {
      case Get::Text:
        EXPECT_EQ(reader.GetString(c.key), c.want_text);
        break;
      case Get::Int64:
        check(reader.GetInt64(c.key));
        break;
      case Get::Int32:
        check(reader.GetInt32(c.key));
        break;
    }
  }
}

TEST(SettingsReader, precedence_is_flag_given_then_env_then_file_then_default) {
  // Most rows run load, which has no flags of its own; --dbhost is accepted there because it is a
  // persistent flag of the root.
  const std::vector<std::string> load = {"load"};
  // What decides for a flag is that it was given, not that its value differs from the default:
  // --dbhost localhost still beats db1 and db2. An empty variable and a YAML null count as absent
  // and let the next source answer. Keys match in any case, both in the file and in the lookup. An
  // unquoted 10.0 is a number and reads as 10, while the quoted "010" keeps its zero.
  RunCases({
      {"default alone", load, {}, std::nullopt, "dbhost", Get::Text, "localhost"},
      {"file over default", load, {}, "dbhost: db2\n", "dbhost", Get::Text, "db2"},
      {"env over file", load, {{"DBHOST", "db1"}}, "dbhost: db2\n", "dbhost", Get::Text, "db1"},
      {"flag over env and file",
       {"load", "--dbhost", "db3"},
       {{"DBHOST", "db1"}},
       "dbhost: db2\n",
       "dbhost",
       Get::Text,
       "db3"},
      {"flag given with its default value still wins",
       {"load", "--dbhost", "localhost"},
       {{"DBHOST", "db1"}},
       "dbhost: db2\n",
       "dbhost",
       Get::Text,
       "localhost"},
      {"flag given with = form",
       {"load", "--dbhost=db3"},
       {},
       std::nullopt,
       "dbhost",
       Get::Text,
       "db3"},
      {"empty env ignored for the file",
       load,
       {{"DBHOST", ""}},
       "dbhost: db2\n",
       "dbhost",
       Get::Text,
       "db2"},
      {"empty env ignored for the default",
       load,
       {{"DBHOST", ""}},
       std::nullopt,
       "dbhost",
       Get::Text,
       "localhost"},
      {"env name is the key in capitals only",
       load,
       {{"dbhost", "db1"}},
       std::nullopt,
       "dbhost",
       Get::Text,
       "localhost"},
      {"yaml key without value is absent", load, {}, "dbhost:\n", "dbhost", Get::Text, "localhost"},
      {"yaml null is absent", load, {}, "dbhost: ~\n", "dbhost", Get::Text, "localhost"},
      {"file key in mixed case", load, {}, "DBHost: db2\n", "dbhost", Get::Text, "db2"},
      {"lookup key in mixed case",
       load,
       {{"DBHOST", "db1"}},
       std::nullopt,
       "DBHost",
       Get::Text,
       "db1"},
      {"file number as text", load, {}, "dbhost: 10.0\n", "dbhost", Get::Text, "10"},
      {"file truth value as text", load, {}, "verbose: false\n", "verbose", Get::Text, "false"},
      {"file list as empty text", load, {}, "dbhost: [a, b]\n", "dbhost", Get::Text, ""},
      {"quoted file text as written", load, {}, "dbhost: \"010\"\n", "dbhost", Get::Text, "010"},
      {"integer default as text", load, {}, std::nullopt, "interval", Get::Text, "10"},
      {"unbound key from env",
       load,
       {{"VERBOSE", "debug"}},
       std::nullopt,
       "verbose",
       Get::Text,
       "debug"},
  });
}

// A value outside the setting's range is refused from every source, in
// the form of the other bad values; the edges themselves are taken.
TEST(SettingsReader, integers_out_of_range_are_refused) {
  // The flag row is the only one that runs watch, since --reload exists only there.
  const std::vector<std::string> load = {"load"};
  // Builds the tail shared by the errors for text values. The text appears as it was written, so
  // -0x80000001 stays in hex.
  const auto range = [](const std::string& text) {
    return "strconv.ParseInt: parsing \"" + text + "\": value out of range";
  };
  // The 32-bit edges are 2147483647 and -2147483648. 4294967296 is 2^32, whose low 32 bits are all
  // zero, so plain truncation would give 0; -0x80000001 is -2147483649, one below the bottom. Text
  // is quoted in the message, but a number from the file is not: 1.0e+20 appears as
  // 100000000000000000000. The flag row passes the command line, as Tree::Run requires, and is
  // refused only when GetInt32 reads it, with a message that names --reload.
  RunCases({
      {"reload largest",
       load,
       {{"RELOAD", "2147483647"}},
       std::nullopt,
       "reload",
       Get::Int32,
       "",
       2147483647},
      {"reload smallest",
       load,
       {{"RELOAD", "-2147483648"}},
       std::nullopt,
       "reload",
       Get::Int32,
       "",
       -2147483648LL},
      {"reload_one_past_the_top_no_longer_wraps_negative",
       load,
       {{"RELOAD", "2147483648"}},
       std::nullopt,
       "reload",
       Get::Int32,
       "",
       0,
       "invalid value \"2147483648\" for \"reload\" from environment variable RELOAD: " +
           range("2147483648")},
      {"reload_two_to_the_32_no_longer_wraps_to_zero",
       load,
       {{"RELOAD", "4294967296"}},
       std::nullopt,
       "reload",
       Get::Int32,
       "",
       0,
       "invalid value \"4294967296\" for \"reload\" from environment variable RELOAD: " +
           range("4294967296")},
      {"reload one below the bottom",
       load,
       {{"RELOAD", "-0x80000001"}},
       std::nullopt,
       "reload",
       Get::Int32,
       "",
       0,
       "invalid value \"-0x80000001\" for \"reload\" from environment variable RELOAD: " +
           range("-0x80000001")},
      {"reload file text",
       load,
       {},
       "reload: \"0x100000000\"\n",
       "reload",
       Get::Int32,
       "",
       0,
       "invalid value \"0x100000000\" for \"reload\" in configuration file {file}: " +
           range("0x100000000")},
      {"interval file fraction beyond 64 bits",
       load,
       {},
       "interval: 1.0e+20\n",
       "interval",
       Get::Int64,
       "",
       0,
       "invalid value 100000000000000000000 for \"interval\" in configuration file {file}: value "
       "out of range"},
      {"reload flag given",
       {"watch", "--reload", "2147483648"},
       {},
       std::nullopt,
       "reload",
       Get::Int32,
       "",
       0,
       "invalid argument \"2147483648\" for \"--reload\" flag: " + range("2147483648")},
  });
}

// Covers how each source turns into an integer, and that a bad value is an error rather than a
// reason to try the next source: INTERVAL=abc fails instead of giving the default 10. A flag that
// was given wins before the variable matters, so --interval 5 with INTERVAL=abc reads as 5.
TEST(SettingsReader, integer_settings_convert_env_file_and_flags) {
  const std::vector<std::string> load = {"load"};
  const std::vector<std::string> watch = {"watch"};
  // Text follows its prefix: 0x1e is 30, 010 is 8, 1_000 is 1000 and -0x10 is -16. A zero fraction
  // such as 10.0 is taken, a bare dot is not. File numbers are cut toward zero, 15.9 to 15 and
  // -15.9 to -15, and true becomes 1. 4294967306 is 2^32 + 10, which truncation to 32 bits would
  // turn into a plausible 10. A key that no source knows reads as 0 without an error.
  RunCases({
      {"default under a command without the flag",
       load,
       {},
       std::nullopt,
       "interval",
       Get::Int64,
       "",
       10},
      {"reload default", load, {}, std::nullopt, "reload", Get::Int32, "", 3600},
      {"env hex", load, {{"INTERVAL", "0x1e"}}, std::nullopt, "interval", Get::Int64, "", 30},
      {"env unreadable",
       load,
       {{"INTERVAL", "abc"}},
       std::nullopt,
       "interval",
       Get::Int64,
       "",
       0,
       "invalid value \"abc\" for \"interval\" from environment variable INTERVAL: "
       "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"env with a unit",
       load,
       {{"RELOAD", "1h"}},
       std::nullopt,
       "reload",
       Get::Int32,
       "",
       0,
       "invalid value \"1h\" for \"reload\" from environment variable RELOAD: "
       "strconv.ParseInt: parsing \"1h\": invalid syntax"},
      {"env unreadable but a flag is given",
       {"watch", "--interval", "5"},
       {{"INTERVAL", "abc"}},
       std::nullopt,
       "interval",
       Get::Int64,
       "",
       5},
      {"env leading zero is octal",
       load,
       {{"INTERVAL", "010"}},
       std::nullopt,
       "interval",
       Get::Int64,
       "",
       8},
      {"env zero fraction",
       load,
       {{"INTERVAL", "10.0"}},
       std::nullopt,
       "interval",
       Get::Int64,
       "",
       10},
      {"env bare dot",
       load,
       {{"INTERVAL", "10."}},
       std::nullopt,
       "interval",
       Get::Int64,
       "",
       0,
       "invalid value \"10.\" for \"interval\" from environment variable INTERVAL: "
       "strconv.ParseInt: parsing \"10.\": invalid syntax"},
      {"env separators",
       load,
       {{"INTERVAL", "1_000"}},
       std::nullopt,
       "interval",
       Get::Int64,
       "",
       1000},
      {"env negative hex",
       load,
       {{"INTERVAL", "-0x10"}},
       std::nullopt,
       "interval",
       Get::Int64,
       "",
       -16},
      {"env beyond 64 bits",
       load,
       {{"INTERVAL", "9223372036854775808"}},
       std::nullopt,
       "interval",
       Get::Int64,
       "",
       0,
       "invalid value \"9223372036854775808\" for \"interval\" from environment variable "
       "INTERVAL: strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"empty env falls to the default",
       load,
       {{"INTERVAL", ""}},
       std::nullopt,
       "interval",
       Get::Int64,
       "",
       10},
      {"file integer", load, {}, "interval: 15\n", "interval", Get::Int64, "", 15},
      {"file fraction cut toward zero",
       load,
       {},
       "interval: 15.9\n",
       "interval",
       Get::Int64,
       "",
       15},
      {"file negative fraction cut toward zero",
       load,
       {},
       "interval: -15.9\n",
       "interval",
       Get::Int64,
       "",
       -15},
      {"file quoted text", load, {}, "interval: \"0x1e\"\n", "interval", Get::Int64, "", 30},
      {"file true", load, {}, "interval: true\n", "interval", Get::Int64, "", 1},
      {"file list",
       load,
       {},
       "interval: [1]\n",
       "interval",
       Get::Int64,
       "",
       0,
       "invalid value (a list or a mapping) for \"interval\" in configuration file {file}: a "
       "list or a mapping is not an integer"},
      {"file text with a unit",
       load,
       {},
       "interval: 10s\n",
       "interval",
       Get::Int64,
       "",
       0,
       "invalid value \"10s\" for \"interval\" in configuration file {file}: "
       "strconv.ParseInt: parsing \"10s\": invalid syntax"},
      {"file not a number",
       load,
       {},
       "reload: .nan\n",
       "reload",
       Get::Int32,
       "",
       0,
       "invalid value NaN for \"reload\" in configuration file {file}: not a number"},
      {"file null falls to the default", load, {}, "interval:\n", "interval", Get::Int64, "", 10},
      {"file reload beyond 32 bits",
       load,
       {},
       "reload: 4294967306\n",
       "reload",
       Get::Int32,
       "",
       0,
       "invalid value 4294967306 for \"reload\" in configuration file {file}: value out of "
       "range"},
      {"env over file",
       load,
       {{"INTERVAL", "20"}},
       "interval: 15\n",
       "interval",
       Get::Int64,
       "",
       20},
      {"flag given",
       {"watch", "--interval", "5"},
       {{"INTERVAL", "20"}},
       "interval: 15\n",
       "interval",
       Get::Int64,
       "",
       5},
      {"flag given with its default value",
       {"watch", "--interval", "10"},
       {{"INTERVAL", "20"}},
       std::nullopt,
       "interval",
       Get::Int64,
       "",
       10},
      {"flag given in hex",
       {"watch", "--reload", "0x10"},
       {},
       std::nullopt,
       "reload",
       Get::Int32,
       "",
       16},
      {"flag not given under watch",
       watch,
       {{"RELOAD", "60"}},
       std::nullopt,
       "reload",
       Get::Int32,
       "",
       60},
      {"flag given negative",
       {"watch", "--interval=-5"},
       {},
       std::nullopt,
       "interval",
       Get::Int64,
       "",
       -5},
      {"switch default", load, {}, std::nullopt, "dry", Get::Int64, "", 0},
      {"switch given", {"watch", "--dry"}, {}, std::nullopt, "dry", Get::Int64, "", 1},
      {"switch given false",
       {"watch", "--dry=false"},
       {{"DRY", "1"}},
       std::nullopt,
       "dry",
       Get::Int64,
       "",
       0},
      {"switch given as text", {"watch", "--dry"}, {}, std::nullopt, "dry", Get::Text, "true"},
      {"unbound key without any source", load, {}, std::nullopt, "nothing", Get::Int64, "", 0},
  });
}

// Switches the environment on between two reads of the same reader. The second answer changes
// without binding the flags again, so the sources are consulted at each read.
TEST(SettingsReader, env_is_read_only_when_switched_on) {
  EnvGuard dbhost("DBHOST", "db1");
  Tree tree;
  Reader reader;
  tree.Run({"load"}, reader);
  // DBHOST is already set at this point, so localhost shows that it was ignored.
  EXPECT_EQ(reader.GetString("dbhost"), "localhost");
  reader.AutomaticEnv();
  EXPECT_EQ(reader.GetString("dbhost"), "db1");
}

// A failed read must also drop the values of an earlier successful one. Otherwise the program
// could go on with settings from a file other than the one it was told to read.
TEST(SettingsReader, failed_file_read_leaves_no_file_values) {
  EnvGuard dbhost("DBHOST", std::nullopt);
  TempDir dir{"dialstow-settings"};
  Tree tree;
  Reader reader;
  tree.Run({"load"}, reader);
  ASSERT_TRUE(reader.ReadConfigFile(dir.Write("good.yaml", "dbhost: db2\n")).has_value());
  // Confirms that the good file took effect; without this the later return to localhost would
  // prove nothing.
  EXPECT_EQ(reader.GetString("dbhost"), "db2");
  // Three ways to fail: a list that is never closed, content that is valid YAML under the
  // extension .conf, and a path where no file was written.
  for (const std::string& bad : {dir.Write("bad.yaml", "dbhost: [db2\n"),
                                 dir.Write("other.conf", "dbhost: db2\n"), dir.File("none.yaml")}) {
    // Loaded again in each round, because the failed read of the round before has cleared the
    // values and there must be something to lose.
    ASSERT_TRUE(reader.ReadConfigFile(dir.Write("good.yaml", "dbhost: db2\n")).has_value());
    EXPECT_FALSE(reader.ReadConfigFile(bad).has_value()) << bad;
    // The flag's default, neither db2 from the good file nor db2 from other.conf.
    EXPECT_EQ(reader.GetString("dbhost"), "localhost") << bad;
  }
}

// The reader answers from what it parsed in ReadConfigFile, so an edit of the file has no effect
// until that is called again.
TEST(SettingsReader, file_is_read_once) {
  EnvGuard dbhost("DBHOST", std::nullopt);
  TempDir dir{"dialstow-settings"};
  Tree tree;
  Reader reader;
  tree.Run({"load"}, reader);
  const std::string path = dir.Write("dialstow.yaml", "dbhost: db2\n");
  ASSERT_TRUE(reader.ReadConfigFile(path).has_value());
  // Same name and so the same path, with a value that would show up if the lookup opened the file
  // again.
  dir.Write("dialstow.yaml", "dbhost: db9\n");
  EXPECT_EQ(reader.GetString("dbhost"), "db2");
}

}  // namespace
}  // namespace platform::settings
