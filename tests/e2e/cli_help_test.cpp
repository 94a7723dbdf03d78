// The command line as users see it: help texts, parser errors and exit
// statuses of the built binary, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run.h"

namespace {

using testsupport::RunOptions;

// Tail shared by the usage texts of list, load and watch. The root text repeats these lines
// instead of using this string, because its own -h and -v stand among them, so a change to a
// global flag has to be made in both places. DIALSTOW_CONFIG_PATH must be a macro that expands to
// a string literal, since it is joined to its neighbours by literal concatenation. Strings in this
// file are initialised from top to bottom, so this one has to stay above the texts built from it.
const std::string kGlobalFlags =
    "  -c, --config string      Configuration file (default \"" DIALSTOW_CONFIG_PATH
    "\")\n"
    "      --database string    Database (default \"pbxconf\")\n"
    "      --dbca string        CA file that signs the database server's certificate (dbtls "
    "verify)\n"
    "      --dbhost string      Database host (default \"localhost\")\n"
    "      --dbport int         Database server's TCP port (default 3306)\n"
    "      --dbtls string       TLS to the database - off, required or verify (default \"off\")\n"
    "      --dbuser string      Database user (default \"root\")\n"
    "      --memcached string   Memcached host with port (default \"localhost:11212\")\n"
    "      --password string    Database user's password\n"
    "      --verbose string     Verbosity - info or debug (default \"info\")\n";

// Kept apart from the root help because an unknown help topic prints this part alone, on standard
// error. The flags are in alphabetical order of their long names, which puts --help between
// --dbuser and --memcached, and --version last.
const std::string kRootUsage =
    "Usage:\n"
    "  dialstow [command]\n"
    "\n"
    "Available Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  help        Help about any command\n"
    "  list        Display the content of the cache\n"
    "  load        Load data from MySQL database into memcached\n"
    "  version     Print the version and the libraries it was built with\n"
    "  watch       Update memcached from database at specified interval\n"
    "\n"
    "Flags:\n"
    "  -c, --config string      Configuration file (default \"" DIALSTOW_CONFIG_PATH
    "\")\n"
    "      --database string    Database (default \"pbxconf\")\n"
    "      --dbca string        CA file that signs the database server's certificate (dbtls "
    "verify)\n"
    "      --dbhost string      Database host (default \"localhost\")\n"
    "      --dbport int         Database server's TCP port (default 3306)\n"
    "      --dbtls string       TLS to the database - off, required or verify (default \"off\")\n"
    "      --dbuser string      Database user (default \"root\")\n"
    "  -h, --help               help for dialstow\n"
    "      --memcached string   Memcached host with port (default \"localhost:11212\")\n"
    "      --password string    Database user's password\n"
    "      --verbose string     Verbosity - info or debug (default \"info\")\n"
    "  -v, --version            version for dialstow\n"
    "\n"
    "Use \"dialstow [command] --help\" for more information about a command.\n";

// One sentence, an empty line and the usage. Four ways of asking lead to this same text on
// standard output with status 0: no arguments, -h, --help and the help command.
const std::string kRootHelp =
    "Dialstow loads data from mysql to memcached and periodically updates the data\n\n" +
    kRootUsage;

// The description column is set for each block of flags on its own: three blanks after the longest
// flag here, "--filter string", while the global block below is aligned on "--memcached string". A
// longer flag in one block leaves the other block's columns as they are.
const std::string kListUsage =
    "Usage:\n"
    "  dialstow list [flags]\n"
    "\n"
    "Flags:\n"
    "      --filter string   Regex to use when listing item keys\n"
    "  -h, --help            help for list\n"
    "      --item string     Item key\n"
    "\n"
    "Global Flags:\n" +
    kGlobalFlags;

// The line breaks inside the description are part of the expected output. The separate "\n\n" ends
// the last line and adds the empty line before the usage.
const std::string kListHelp =
    "Displays all the keys in memcached. With --filter, only the keys whose line of the listing\n"
    "(\"ITEM <key> [<bytes> b; <expiry> s]\") matches the regular expression (RE2) anywhere. With\n"
    "--item, the value stored under that key."
    "\n\n" +
    kListUsage;

// Serves two kinds of cases: as the end of the load help on standard output, and after the error
// line on standard error when a flag of load is refused. The refusals expect one more "\n" after
// it, which the help does not have.
const std::string kLoadUsage =
    "Usage:\n"
    "  dialstow load [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for load\n"
    "\n"
    "Global Flags:\n" +
    kGlobalFlags;

// The break between the two literals is one of the source alone: the output runs on as "so that
// the Asterisk" and breaks after that word.
const std::string kLoadHelp =
    "Reads the PBX configuration through the database's procedures, formats it so that the "
    "Asterisk\ndialplan reads each record from one cache item, and loads it into memcached."
    "\n\n" +
    kLoadUsage;

// Each flag takes one line of output however long its description is; the splits between literals
// do not show. Flags whose default is empty or zero, such as --metrics, --maxage and --serverid,
// carry no "(default ...)", while --interval, --reload and --changes do.
const std::string kWatchUsage =
    "Usage:\n"
    "  dialstow watch [flags]\n"
    "\n"
    "Flags:\n"
    "      --changes string   Source of changes - poll (the tables' stamps each interval) or "
    "binlog (the database's binary log) (default \"poll\")\n"
    "  -h, --help             help for watch\n"
    "      --interval int     Interval (secs) for reading the database and updating cache "
    "(default 10)\n"
    "      --maxage int       Seconds since the cache was last complete after which /healthz "
    "fails; 0: three intervals, at least 60\n"
    "      --metrics string   Address (host:port) serving /metrics and /healthz; empty: none\n"
    "      --reload int       Interval (secs) for full cache reload (default 3600)\n"
    "      --serverid int     Replica server id for --changes binlog; 0: drawn at start from "
    "3000000000-3999999999\n"
    "\n"
    "Global Flags:\n" +
    kGlobalFlags;

const std::string kWatchHelp =
    "Update memcached using database at specified time interval\n\n" + kWatchUsage;

// Filled by position in the table below. out and err are both strings next to each other, so
// swapping them still compiles and shows up only as a failing case. name becomes part of the
// test's name, so it must be unique and made of letters, digits and underscores. args leaves out
// the program's name; an empty list is a run without arguments.
struct Case {
  std::string name;
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

class CommandLine : public ::testing::TestWithParam<Case> {};

// Runs the binary once per case and compares both streams whole, so a stray line on the stream
// that should be empty fails too. The checks are not fatal: when one text differs, the other
// stream and the status are still reported.
TEST_P(CommandLine, prints_exact_texts_and_status) {
  const Case& c = GetParam();
  auto r = testsupport::Run(c.args);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status);
}

// Ends the errors about an unknown command. A refused flag gets the usage of its command instead,
// as the command is already known by then.
const std::string kRunLine = "Run 'dialstow --help' for usage.\n";

// Help goes to standard output with status 0, errors go to standard error with status 1. "lod" and
// "LOAD" both get the suggestion "load", with an empty line on each side of it; "frobnicate" is
// near no command, so the hint follows the error line directly. In "--dbhost x load -h" the x is
// taken as the flag's value, which leaves load as the command. The unknown help topic differs from
// the other errors: no "Error: " in front and no extra line end after the usage. The lambda at the
// end names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Dialstow, CommandLine,
    ::testing::Values(
        Case{"no_arguments_prints_root_help", {}, kRootHelp, "", 0},
        Case{"short_help_flag", {"-h"}, kRootHelp, "", 0},
        Case{"long_help_flag", {"--help"}, kRootHelp, "", 0},
        Case{"help_command", {"help"}, kRootHelp, "", 0},
        Case{"list_help", {"list", "-h"}, kListHelp, "", 0},
        Case{"help_list", {"help", "list"}, kListHelp, "", 0},
        Case{"load_help", {"load", "--help"}, kLoadHelp, "", 0},
        Case{"watch_help", {"watch", "-h"}, kWatchHelp, "", 0},
        Case{"help_flag_before_command", {"-h", "watch"}, kWatchHelp, "", 0},
        Case{"help_with_flags_and_values", {"--dbhost", "x", "load", "-h"}, kLoadHelp, "", 0},
        Case{"typo_gets_suggestion",
             {"lod"},
             "",
             "Error: unknown command \"lod\" for \"dialstow\"\n\nDid you mean this?\n\tload\n\n" +
                 kRunLine,
             1},
        Case{"unknown_command_without_suggestion",
             {"frobnicate"},
             "",
             "Error: unknown command \"frobnicate\" for \"dialstow\"\n" + kRunLine,
             1},
        Case{"command_names_are_case_sensitive",
             {"LOAD"},
             "",
             "Error: unknown command \"LOAD\" for \"dialstow\"\n\nDid you mean this?\n\tload\n\n" +
                 kRunLine,
             1},
        Case{"watch_flag_under_load",
             {"load", "--interval", "5"},
             "",
             "Error: unknown flag: --interval\n" + kLoadUsage + "\n",
             1},
        Case{"list_flag_under_watch",
             {"watch", "--filter=x"},
             "",
             "Error: unknown flag: --filter\n" + kWatchUsage + "\n",
             1},
        Case{"unknown_shorthand",
             {"load", "-x"},
             "",
             "Error: unknown shorthand flag: 'x' in -x\n" + kLoadUsage + "\n",
             1},
        Case{"missing_value_at_end",
             {"load", "--dbhost"},
             "",
             "Error: flag needs an argument: --dbhost\n" + kLoadUsage + "\n",
             1},
        Case{"missing_shorthand_value",
             {"load", "-c"},
             "",
             "Error: flag needs an argument: 'c' in -c\n" + kLoadUsage + "\n",
             1},
        Case{"interval_that_does_not_convert",
             {"watch", "--interval", "ten"},
             "",
             "Error: invalid argument \"ten\" for \"--interval\" flag: strconv.ParseInt: parsing "
             "\"ten\": invalid syntax (a whole number of seconds was expected)\n" +
                 kWatchUsage + "\n",
             1},
        Case{"interval_fraction_is_refused",
             {"watch", "--interval=10.0"},
             "",
             "Error: invalid argument \"10.0\" for \"--interval\" flag: strconv.ParseInt: parsing "
             "\"10.0\": invalid syntax (a whole number of seconds was expected)\n" +
                 kWatchUsage + "\n",
             1},
        Case{"bad_flag_syntax",
             {"load", "---x"},
             "",
             "Error: bad flag syntax: ---x\n" + kLoadUsage + "\n",
             1},
        Case{"unknown_help_topic",
             {"help", "nope", "more"},
             "",
             "Unknown help topic [`nope` `more`]\n" + kRootUsage,
             1}),
    [](const ::testing::TestParamInfo<Case>& param_info) { return param_info.param.name; });

// The config line is searched for within the output, as a time stands before it and other lines
// may follow. Colours are removed first, since their codes would break up the text. The status is
// left unchecked because it depends on whether a cache answers at the default address. The line
// also carries settings that belong to watch, such as interval and changes, although list is run.
TEST(ConfigDump, defaults_without_file_or_environment) {
  auto r = testsupport::Run({"list", "--item", "x", "--verbose", "debug"});
  auto err = testsupport::StripColours(r.err);
  EXPECT_NE(
      err.find(
          " DBG config {dbhost:localhost dbport:3306 dbuser:root database:pbxconf "
          "dbtls:off dbca: memcached:localhost:11212 verbose:debug interval:10 reload:3600 filter: "
          "item:x metrics: maxage:0 changes:poll serverid:0} app=dialstow\n"),
      std::string::npos)
      << err;
}

// Every setting but the password, those of the source of changes too.
TEST(ConfigDump, names_every_setting_of_watch) {
  // Gives values other than the defaults, so that a setting taken from the wrong place would show:
  // interval 7 instead of 10, binlog instead of poll, serverid 42 instead of 0. The empty
  // --memcached= appears as "memcached: " in the line, and the run is expected to end by itself
  // with status 1 instead of looping.
  auto r = testsupport::Run({"watch", "--verbose", "debug", "--changes", "binlog", "--serverid",
                             "42", "--interval", "7", "--memcached="});
  EXPECT_EQ(r.status, 1) << r.err;
  auto err = testsupport::StripColours(r.err);
  EXPECT_NE(
      err.find(" DBG config {dbhost:localhost dbport:3306 dbuser:root database:pbxconf dbtls:off "
               "dbca: memcached: verbose:debug interval:7 reload:3600 filter: item: metrics: "
               "maxage:0 changes:binlog serverid:42} app=dialstow\n"),
      std::string::npos)
      << err;
}

TEST(ConfigDump, password_never_reaches_standard_error) {
  RunOptions options;
  // Shares the beginning "s3cret" with the password given by flag below, so one search finds
  // either of them, including the one from the environment when the flag is given as well.
  options.env["PASSWORD"] = "s3cret-env";
  options.env["DBHOST"] = "127.0.0.1";
  options.env["DBUSER"] = "nobody";
  // Takes the place of the default localhost:11212, so that a cache running there on the test
  // machine is not used.
  options.env["MEMCACHED"] = "127.0.0.1:1";
  for (auto args : std::vector<std::vector<std::string>>{
           {"load", "--verbose", "debug"},
           {"load", "--verbose", "debug", "--password", "s3cret-flag"},
           {"list", "--item", "x", "--verbose", "debug", "--password", "s3cret-flag"}}) {
    // The status is not looked at: the password has to stay out of both streams however the run
    // ends.
    auto r = testsupport::Run(args, options);
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos) << r.out;
  }
}

// The value is compared as it stands, neither folded to lower case nor trimmed: "Debug", "DEBUG"
// and "debug " with a trailing blank bring no more of the configuration than "info" does.
TEST(ConfigDump, written_only_under_exact_debug) {
  RunOptions options;
  options.env["MEMCACHED"] = "127.0.0.1:1";
  for (const char* verbose : {"Debug", "DEBUG", "debug ", "info"}) {
    auto r = testsupport::Run({"list", "--item", "x", "--verbose", verbose}, options);
    EXPECT_EQ(r.err.find("config {"), std::string::npos) << verbose << ": " << r.err;
  }
}

}  // namespace
